// A phone joins the whole app over the local network: the QR code on the
// Phone tab, read back from the tab's picture, is the link that Chromium in
// the phone's namespace opens; its microphone's speech arrives as transcript
// lines, and after Restart Server the page reconnects by itself and speech
// goes on. Run by phone_e2e.sh from a copy of the app folder.
#include "AppDelegate.h"
#include "app_test_main.h"
#include "asr_test_support.h"
#include "ControlWindowController.h"
#include "Resources.h"
#include "ViewBuilders.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr int kGuardMs = 90000; // a bound against hangs, not a speed target

// The app, with a note of every final line the hub sent it and of the
// engine the hub runs.
class PhoneApp : public AppDelegate {
public:
    using AppDelegate::AppDelegate;
    QStringList finals;
    QString engine;
    void hubDidReceiveFinal(const QString& text, qint64 id) override
    {
        finals.append(text);
        AppDelegate::hubDidReceiveFinal(text, id);
    }
    void hubDidReceiveEngine(const QString& name, const QStringList& available, bool gpu) override
    {
        engine = name;
        AppDelegate::hubDidReceiveEngine(name, available, gpu);
    }
};

PhoneApp* app = nullptr;

ControlWindowController& control()
{
    return *app->control;
}

// What the phone's microphone says, in words.
std::vector<std::string> said()
{
    return asrtest::words(qEnvironmentVariable("PHONE_SAID").toStdString());
}

bool running()
{
    return !control().codeLabel->text().startsWith(QLatin1String("---"));
}

// What a phone's camera would read from the Phone tab.
QString scanPhoneTab()
{
    const QPixmap shot = control().qrImageView->parentWidget()->grab();
    QImage sheet(shot.width() + 80, shot.height() + 80, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    QPainter(&sheet).drawPixmap(40, 40, shot);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("phone-tab.png"));
    if (!sheet.save(file))
        return {};
    QProcess zbar;
    zbar.start(QStringLiteral(ZBARIMG_BIN), {QStringLiteral("--quiet"), QStringLiteral("--raw"), file});
    zbar.waitForFinished(30000);
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// Chromium on the phone, through phone_driver.mjs; `states` are the page's
// state lines so far.
struct Phone {
    QProcess driver;
    QStringList states;
    QString errors;

    void open(const QString& url)
    {
        driver.setProgram(QStringLiteral(NODE_BIN));
        driver.setArguments({qEnvironmentVariable("PHONE_DRIVER"), qEnvironmentVariable("PHONE_CHROMIUM"),
                             qEnvironmentVariable("PHONE_PID"), url, qEnvironmentVariable("PHONE_WAV"),
                             Resources::supportDir() + QStringLiteral("/certs/hub-cert.pem"),
                             qEnvironmentVariable("PHONE_FOLDER")});
        QObject::connect(&driver, &QProcess::readyReadStandardOutput, [this] {
            while (driver.canReadLine())
                states.append(QString::fromUtf8(driver.readLine()).trimmed());
        });
        QObject::connect(&driver, &QProcess::readyReadStandardError,
                         [this] { errors += QString::fromUtf8(driver.readAllStandardError()); });
        driver.start();
    }
    bool says(const QString& part, qsizetype from = 0) const
    {
        for (qsizetype i = from; i < states.size(); ++i)
            if (states[i].contains(part))
                return true;
        return false;
    }
    ~Phone()
    {
        driver.closeWriteChannel();
        if (!driver.waitForFinished(20000))
            driver.kill();
        driver.waitForFinished(5000);
    }
};

TEST(PhoneOnTheNetwork, PairsByTheQrCodeTranscribesAndCarriesOnAfterRestartServer)
{
    ASSERT_TRUE(QTest::qWaitFor(running, kGuardMs)) << control().hintLabel->text().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([] { return !control().tabGate.locked; }, kGuardMs));
    EXPECT_EQ(control().tabView->selectedIdentifier().toString(), "phone");
    EXPECT_EQ(control().scanLabel->text(), "Scan with your phone's camera");
    EXPECT_TRUE(control().hintLabel->text().startsWith("Your phone will warn about the certificate"));

    const QString code = control().codeLabel->text();
    const QString link = scanPhoneTab();
    EXPECT_TRUE(link.startsWith("https://10.77.0.1:")) << link.toStdString();
    EXPECT_TRUE(link.endsWith("/r?code=" + code)) << link.toStdString();
    ASSERT_EQ(link, control().recorderURL);

    Phone phone;
    phone.open(link);
    ASSERT_TRUE(QTest::qWaitFor([&] { return phone.says("Recording"); }, kGuardMs)) << phone.errors.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([] { return !app->finals.isEmpty(); }, kGuardMs));
    // The app folder carries the whisper models, and the hub runs whisper on
    // them; its live lane hears the clean synthetic speech almost word for word.
    ASSERT_EQ(app->engine, "whisper");
    ASSERT_FALSE(said().empty());
    const double wer = asrtest::wordErrorRate(said(), asrtest::words(app->finals.first().toStdString()));
    EXPECT_LE(wer, 0.25) << app->finals.first().toStdString();
    EXPECT_EQ(control().statusLabel->text(), QString::fromUtf8("Phone connected \u2014 transcribing"));

    // Restart Server, as the Settings tab's button does it.
    const qsizetype statesBefore = phone.states.size();
    const qsizetype finalsBefore = app->finals.size();
    control().restartButton->click();
    ASSERT_TRUE(QTest::qWaitFor([] { return !running(); }, kGuardMs));
    const QList<TranscriptEntry> shownBefore = app->transcript.entries;
    ASSERT_TRUE(QTest::qWaitFor(running, kGuardMs)) << control().hintLabel->text().toStdString();
    EXPECT_EQ(control().codeLabel->text(), code);
    EXPECT_EQ(control().recorderURL, link);
    ASSERT_TRUE(QTest::qWaitFor([&] { return phone.says("Recording", statesBefore + 1); }, kGuardMs))
        << phone.states.join(" | ").toStdString();
    EXPECT_TRUE(phone.says("Connection lost", statesBefore));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->finals.size() > finalsBefore; }, kGuardMs));
    // The phone's stream may resume mid-sentence: what is heard now is words
    // of the sentence.
    const std::vector<std::string> ref = said();
    for (qsizetype i = finalsBefore; i < app->finals.size(); ++i) {
        const std::vector<std::string> heard = asrtest::words(app->finals[i].toStdString());
        const auto known = std::count_if(heard.begin(), heard.end(), [&](const std::string& w) {
            return std::find(ref.begin(), ref.end(), w) != ref.end();
        });
        EXPECT_GE(known, 0.8 * double(heard.size())) << app->finals[i].toStdString();
        EXPECT_FALSE(heard.empty());
    }

    // The overlay still shows the lines it showed when the old hub stopped,
    // ahead of the new ones (which repeat the same sentence).
    const QList<TranscriptEntry>& entries = app->transcript.entries;
    ASSERT_FALSE(shownBefore.isEmpty());
    ASSERT_GE(entries.size(), shownBefore.size() + (app->finals.size() - finalsBefore));
    EXPECT_EQ(entries.mid(0, shownBefore.size()), shownBefore);
    const QString shown = app->textView->toPlainText();
    qsizetype at = 0;
    for (const TranscriptEntry& e : entries) {
        at = shown.indexOf(e.text, at);
        ASSERT_GE(at, 0) << e.text.toStdString() << " not in its place in: " << shown.toStdString();
        at += e.text.size();
    }
}

} // namespace

int main(int argc, char** argv)
{
    return runAppTests(argc, argv, app);
}
