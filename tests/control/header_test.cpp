// The overlay header's buttons: against the stand-in hub (node server.js with
// fake engines) the commands reach the hub and the buttons change only with
// the hub's answer; against a recording endpoint, what each button sends.
#include "AppDelegate.h"
#include "GhostPanel.h"
#include "test_support.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Attaches the app straight to a given port, so a test chooses the endpoint itself.
struct AppDelegateAccess {
    static void connect(AppDelegate& d, int port) { d.connectToHub(port); }
};

namespace {

// Opens the app's own settings by name, since main sets no organization or application name here.
// Returning by value works although QSettings cannot be copied, because C++17 builds the object in
// the caller. Objects with the same names share their data within the process, so the app's writes
// show up at once.
QSettings defaults()
{
    return QSettings(QStringLiteral("Parlora"), QStringLiteral("Parlora"));
}

// Gives the first header button with exactly this text, or null, which the caller has to check.
QPushButton* buttonTitled(AppDelegate& d, const QString& title)
{
    for (QPushButton* b : d.headerView->findChildren<QPushButton*>())
        if (b->text() == title)
            return b;
    return nullptr;
}

// The stand-in hub in a private folder, with a fake whisper engine (and a
// model file for it) and a fake system engine.
class StandInHub {
public:
    // Folders, model file and engine scripts are made before the process starts, so the hub finds
    // them in place from its first look.
    StandInHub()
    {
        const QString root = dir.path();
        QDir().mkpath(root + "/models");
        QDir().mkpath(root + "/data/vocabulary");
        QFile model(root + "/models/ggml-test.bin");
        model.open(QIODevice::WriteOnly);
        model.write("not a real model");
        model.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // No fixed port is asked for; the real one is read from the ready line in waitForPort.
        env.insert("TOLVAN_HUB_PORT", "0");
        env.insert("TOLVAN_QUIET", "1");
        env.insert("TOLVAN_DATA_DIR", root + "/data");
        env.insert("TOLVAN_VOCAB_DIR", root + "/data/vocabulary");
        env.insert("TOLVAN_MODELS_DIR", root + "/models");
        env.insert("TOLVAN_CERT_DIR", root + "/data/certs");
        env.insert("TOLVAN_WEB_DIR", root + "/web");
        env.insert("TOLVAN_WHISPER_BIN", fakeEngine("whisper"));
        env.insert("TOLVAN_ASR_BIN", fakeEngine("apple"));
        env.insert("TOLVAN_MODE", "fast");
        // Environment and working directory only affect a process that starts afterwards, so both
        // are set before start().
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QStringLiteral(HUB_DIR));
        process.start(QStringLiteral(NODE_BIN), {QStringLiteral(HUB_DIR "/server.js")});
    }

    ~StandInHub()
    {
        // Asks the hub to end and gives it 10 s, then kills it. The last wait lets the process be
        // collected before the QProcess object goes away.
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(5000);
    }

    // The port of the ready line, or 0.
    int waitForPort()
    {
        QByteArray out;
        const bool ready = waitUntil(
            [&] {
                // Output may come in pieces, so it is collected, and the line counts as ready only
                // when its line feed has arrived too. Otherwise half a JSON object could be
                // parsed.
                out += process.readAllStandardOutput();
                return out.contains("TOLVAN_READY ") && out.indexOf('\n', out.indexOf("TOLVAN_READY ")) > 0;
            },
            60000);
        if (!ready)
            return 0;
        // "TOLVAN_READY " is 13 characters long, and the rest of the line is a JSON object. If it
        // has no localPort, the result is 0, the same as when no ready line came.
        const qsizetype at = out.indexOf("TOLVAN_READY ") + 13;
        const QByteArray line = out.mid(at, out.indexOf('\n', at) - at);
        return QJsonDocument::fromJson(line).object().value("localPort").toInt();
    }

private:
    QString fakeEngine(const QString& kind)
    {
        const QString path = dir.path() + "/fake-" + kind;
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // exec replaces the shell with node, so signals and the exit status belong to the engine
        // itself, and "$@" passes the hub's arguments on unchanged. The three values are filled in
        // together, so a percent sign in a path is not taken for a placeholder.
        f.write(QStringLiteral("#!/bin/sh\nFAKE_ENGINE_KIND=%1 exec \"%2\" \"%3\" \"$@\"\n")
                    .arg(kind, QStringLiteral(NODE_BIN), QStringLiteral(FAKE_ENGINE))
                    .toUtf8());
        // Closed before the hub can run it, since Linux refuses to execute a file that is still
        // open for writing.
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    // Declared before the process, so it is destroyed after it, and the folder outlasts the hub
    // that works in it.
    QTemporaryDir dir;
    QProcess process;
};

class HeaderButtons : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before the AppDelegate is built, so that each test starts from the built-in
        // defaults, such as an opacity of 0.6 and read-aloud switched off.
        defaults().clear();
        d = std::make_unique<AppDelegate>(Config::parse({"/app/Parlora"}));
        d->buildWindow();
        d->render();
    }
    void TearDown() override
    {
        if (d && d->connection)
            d->connection->disconnect();
        // The panel outlives the delegate, as in the app.
        QWidget* panel = d ? d->panel : nullptr;
        // The panel pointer is taken from the delegate before this line, as it cannot be read
        // afterwards.
        d.reset();
        delete panel;
    }
    std::unique_ptr<AppDelegate> d;
};

TEST_F(HeaderButtons, ModeEngineAndAppModeFollowTheHubsAnswers)
{
    StandInHub hub;
    const int port = hub.waitForPort();
    ASSERT_GT(port, 0);
    AppDelegateAccess::connect(*d, port);
    // Two engines in the list show that the hub's first report has arrived; the checks below need
    // that state.
    ASSERT_TRUE(waitUntil([&] { return d->availableEngines.size() == 2; }, 60000))
        << d->availableEngines.join(',').toStdString();

    // Mode.
    ASSERT_EQ(d->modeButton->text(), "Fast");
    d->modeButton->click();
    // No event loop has run since the click, so a change here could only come from the button's
    // own handler and not from the hub.
    EXPECT_EQ(d->modeButton->text(), "Fast");
    EXPECT_EQ(d->currentMode, "fast");
    ASSERT_TRUE(waitUntil([&] { return d->modeButton->text() == "Accurate"; }, 30000));
    EXPECT_EQ(d->currentMode, "accurate");
    d->modeButton->click();
    ASSERT_TRUE(waitUntil([&] { return d->modeButton->text() == "Fast"; }, 30000));

    // Engine.
    ASSERT_EQ(d->currentEngine, "whisper");
    // Kept for comparison, so the test does not depend on the exact title.
    const QString whisperTitle = d->engineButton->text();
    ASSERT_TRUE(d->engineButton->isEnabled());
    d->engineButton->click();
    EXPECT_EQ(d->engineButton->text(), whisperTitle);
    ASSERT_TRUE(waitUntil([&] { return d->currentEngine == "apple"; }, 30000));
    EXPECT_NE(d->engineButton->text(), whisperTitle);
    d->engineButton->click();
    ASSERT_TRUE(waitUntil([&] { return d->currentEngine == "whisper"; }, 30000));
    EXPECT_EQ(d->engineButton->text(), whisperTitle);

    // App mode: the click's own flip is undone at once.
    ASSERT_FALSE(d->appModeButton->isChecked());
    // A checkable button flips itself on a click before its handler runs, so the app has to set it
    // back until the hub has answered.
    d->appModeButton->click();
    EXPECT_FALSE(d->appModeButton->isChecked());
    EXPECT_EQ(d->currentAppMode, "transcribe");
    ASSERT_TRUE(waitUntil([&] { return d->currentAppMode == "autoai"; }, 30000));
    EXPECT_TRUE(d->appModeButton->isChecked());
    d->appModeButton->click();
    EXPECT_TRUE(d->appModeButton->isChecked());
    ASSERT_TRUE(waitUntil([&] { return d->currentAppMode == "transcribe"; }, 30000));
    EXPECT_FALSE(d->appModeButton->isChecked());
}

// What each button sends, read at a recording endpoint.
TEST_F(HeaderButtons, CommandsFollowTheCurrentState)
{
    TestHub hub;
    AppDelegateAccess::connect(*d, hub.port());
    ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == 1; }));
    // Waits for at least n frames, so that index n - 1 can be read afterwards.
    auto sent = [&](int n) {
        return waitUntil([&] { return hub.received.size() >= n; }, 10000);
    };

    // From a mode that is neither fast nor accurate, the button asks for fast.
    d->currentMode = "dictation";
    d->modeButton->click();
    ASSERT_TRUE(sent(1));
    EXPECT_EQ(QJsonDocument::fromJson(hub.received[0].toUtf8()).object(),
              (QJsonObject{{"type", "set-mode"}, {"mode", "fast"}}));

    // The other engine is not available: nothing goes out.
    d->currentEngine = "whisper";
    d->availableEngines = {"whisper"};
    // Called directly, because click() does nothing on a disabled button and would prove nothing
    // here. The next frame being set-app-mode shows that this call sent none.
    d->toggleEngine();
    d->currentAppMode = "autoai";
    // The mode was set by hand, so the button is brought in line with it. The click then flips it
    // off, and the app turns it on again.
    d->appModeButton->setChecked(true);
    d->appModeButton->click();
    EXPECT_TRUE(d->appModeButton->isChecked());
    ASSERT_TRUE(sent(2));
    EXPECT_EQ(QJsonDocument::fromJson(hub.received[1].toUtf8()).object(),
              (QJsonObject{{"type", "set-app-mode"}, {"appMode", "transcribe"}}));

    d->availableEngines = {"whisper", "apple"};
    // Changing the list by hand does not refresh the button, so it is enabled here for the click
    // to count.
    d->engineButton->setEnabled(true);
    d->engineButton->click();
    ASSERT_TRUE(sent(3));
    EXPECT_EQ(QJsonDocument::fromJson(hub.received[2].toUtf8()).object(),
              (QJsonObject{{"type", "set-engine"}, {"engine", "apple"}}));
    spin(100);
    EXPECT_EQ(hub.received.size(), 3);
}

TEST(OpacitySteps, EachValueGoesToTheFirstStepBelowIt)
{
    // The steps are 0.85, 0.6, 0.35, 0.15 and 0, and one counts as below only when it is more than
    // about 0.01 lower. So 0.87 goes to 0.85, but 0.86 is taken as already there and goes to 0.6.
    // With no step left, as at 0.01 or -0.5, it starts again at 0.85.
    const QList<std::pair<double, double>> cases = {
        {0.85, 0.6}, {0.6, 0.35}, {0.35, 0.15}, {0.15, 0.0}, {0.0, 0.85},
        {1.0, 0.85}, {0.87, 0.85}, {0.86, 0.6}, {0.605, 0.35}, {0.61, 0.35},
        {0.62, 0.6}, {0.011, 0.0}, {0.01, 0.85}, {-0.5, 0.85},
    };
    for (const auto& [from, to] : cases)
        EXPECT_DOUBLE_EQ(AppDelegate::nextOpacity(from), to) << "from " << from;
}

TEST_F(HeaderButtons, OpacityButtonCyclesTheBackgroundAndStoresIt)
{
    QPushButton* opacity = buttonTitled(*d, QStringLiteral("\u25D0"));
    ASSERT_NE(opacity, nullptr);
    ASSERT_DOUBLE_EQ(d->backgroundOpacity, 0.6);
    // Five clicks from 0.6 pass through each step once, including the wrap from 0 to 0.85, and end
    // where they began.
    for (double expected : {0.35, 0.15, 0.0, 0.85, 0.6}) {
        opacity->click();
        EXPECT_DOUBLE_EQ(d->backgroundOpacity, expected);
        EXPECT_DOUBLE_EQ(d->backgroundView->property("alphaValue").toDouble(), expected);
        EXPECT_DOUBLE_EQ(defaults().value("BackgroundOpacity").toDouble(), expected);
    }
}

TEST_F(HeaderButtons, ReadAloudSwitchAndVolumeAreStored)
{
    const QString on = QStringLiteral("\U0001F50A"), off = QStringLiteral("\U0001F507");
    ASSERT_EQ(d->readAloudButton->text(), off);
    d->readAloudButton->click();
    EXPECT_EQ(d->readAloudButton->text(), on);
    EXPECT_TRUE(defaults().value("ReadAloud").toBool());
    // isHidden tells the slider's own state, whether or not the window around it is on screen.
    EXPECT_FALSE(d->readAloudVolume->isHidden());

    // The slider works in percent while the stored value is a fraction, so 50 is stored as 0.5.
    d->readAloudVolume->setValue(50);
    EXPECT_DOUBLE_EQ(defaults().value("ReadAloudVolume").toDouble(), 0.5);
    EXPECT_EQ(d->readAloudVolume->toolTip(), "Read-aloud volume: 50%");
    d->readAloudVolume->setValue(100);
    EXPECT_DOUBLE_EQ(defaults().value("ReadAloudVolume").toDouble(), 1.0);
    d->readAloudVolume->setValue(5); // below the range: the slider's least value
    // 0.1 has no exact binary form, so a small difference is allowed; 0.5 and 1.0 are exact and
    // can be compared directly.
    EXPECT_NEAR(defaults().value("ReadAloudVolume").toDouble(), 0.1, 1e-6);
    EXPECT_EQ(d->readAloudVolume->toolTip(), "Read-aloud volume: 10%");

    d->readAloudButton->click();
    EXPECT_EQ(d->readAloudButton->text(), off);
    EXPECT_FALSE(defaults().value("ReadAloud").toBool());
    EXPECT_TRUE(d->readAloudVolume->isHidden());
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
