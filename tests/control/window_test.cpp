// The control window on a real X server: server status states, pairing area,
// segments, tab lock, copy buttons, the stored tab, and the requests its
// controls send.
#include "ControlWindowController.h"
#include "ScreenCapture.h"
#include "SystemColors.h"
#include "ViewBuilders.h"
#include "event_loop.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <qrencode.h>

namespace {

// Opens the store in which the window keeps its tab. QSettings cannot be copied, so the object is
// returned directly as a temporary; each call makes a new one, and its destructor writes pending
// changes.
QSettings defaults()
{
    return QSettings(QStringLiteral("Parlora"), QStringLiteral("Parlora"));
}

// Notes each request as one string, with its argument after a space, so that a test can compare
// kinds, values and order in a single list.
struct Recorder : ControlWindowDelegate {
    QStringList calls;
    void controlDidRequestShowTranscript() override { calls << "showTranscript"; }
    void controlDidRequestClickThrough() override { calls << "clickThrough"; }
    void controlDidRequestScreenShare() override { calls << "screenShare"; }
    void controlDidRequestSavedTranscripts() override { calls << "savedTranscripts"; }
    void controlDidRequestRestartServer() override { calls << "restartServer"; }
    void controlDidRequestQuit() override { calls << "quit"; }
    void controlDidRequestMode(const QString& m) override { calls << "mode " + m; }
    void controlDidRequestEngine(const QString& e) override { calls << "engine " + e; }
    void controlDidRequestAppMode(const QString& a) override { calls << "appMode " + a; }
    void controlDidRequestAccount() override { calls << "account"; }
    // Only the action's name is kept. The completion is never called, so a caller waiting for an
    // answer gets none from this delegate.
    void controlDidRequestAccountAction(const QString& action, const QJsonObject&, AccountCompletion) override
    {
        calls << "accountAction " + action;
    }
};

// A server report whose mode and engine both belong to segment 1. A new window starts with segment
// 0 selected in both controls, so a test can see that setRunning applied them.
HubProcess::Info runningInfo()
{
    HubProcess::Info info;
    info.pairCode = "482913";
    info.lanIP = "192.168.1.20";
    info.recorderURL = "https://192.168.1.20:8425/recorder";
    info.viewerURL = "https://192.168.1.20:8425/viewer?code=482913";
    info.mode = "accurate";
    info.engine = "apple";
    info.appMode = "autoai";
    return info;
}

// The dot carries its colour as a property. Were the property missing, the result would be an
// invalid QColor, which equals none of the expected colours.
QColor dotColor(const ControlWindowController& c)
{
    return c.statusDot->property("fillColor").value<QColor>();
}

// Searches the whole window, pages of unselected tabs included, and returns the first exact match
// or null. A button whose title changes has to be looked up by the title it shows at that moment.
QPushButton* buttonTitled(const ControlWindowController& c, const QString& title)
{
    for (QPushButton* b : c.window->findChildren<QPushButton*>())
        if (b->text() == title)
            return b;
    return nullptr;
}

// Gives every test a fresh window with empty settings and a delegate that only takes notes. The
// window is not shown here; tests that click call show() first.
class ControlWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The constructor reads the stored tab, so the settings have to be emptied before it runs.
        defaults().clear();
        c = std::make_unique<ControlWindowController>();
        c->delegate = &recorder;
    }
    // Declared before c on purpose: members are destroyed in reverse order, so the window goes
    // first and its delegate pointer stays valid to the end.
    Recorder recorder;
    std::unique_ptr<ControlWindowController> c;

    QString selected() const { return c->tabView->selectedIdentifier().toString(); }

    // A real click on the tab with this identifier.
    void clickTab(const QString& identifier)
    {
        // Goes through the tab bar and not through selectTab, so the click takes the path of a
        // user's click, including a refusal while the window is locked. The events are processed
        // afterwards so that queued reactions have run before the caller checks.
        QTabBar* bar = c->tabView->tabBar();
        const QRect r = bar->tabRect(c->tabView->indexOf(identifier));
        QTest::mouseClick(bar, Qt::LeftButton, {}, r.center());
        QCoreApplication::processEvents();
    }
};

// The hint expected for an https link that a phone can reach. The tests compare the whole text, so
// a change of wording in the window has to be made here too.
const QString kHint = QStringLiteral(
    "Your phone will warn about the certificate \u2014 that is expected on a private network. Tap Advanced "
    "\u2192 Proceed.");

// Checks the state right after construction, before any setter or show() call.
TEST_F(ControlWindowTest, WindowAndTabsAreBuiltInOrder)
{
    EXPECT_EQ(c->window->windowTitle(), "Parlora");
    EXPECT_FALSE(c->window->isVisible());
    EXPECT_EQ(c->window->width(), 540);
    EXPECT_EQ(c->window->minimumSize(), c->window->maximumSize()); // not resizable
    // The control window keeps itself out of screen captures from the start.
    EXPECT_EQ(ScreenCapture::sharingType(c->window), ScreenCapture::SharingType::none);
    ASSERT_EQ(c->tabView->count(), 5);
    const QStringList ids = {"phone", "ai", "plans", "account", "settings"};
    const QStringList labels = {"Phone", "Auto AI", "Plans", "Account", "Settings"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(c->tabView->identifierAt(i).toString(), ids[i]);
        EXPECT_EQ(c->tabView->tabText(i), labels[i]);
    }
    EXPECT_EQ(c->signInButton->text(), QString::fromUtf8("Sign in\u2026"));
    // The spaces around the words are part of the label's text, so they belong in the comparison.
    EXPECT_EQ(c->planBadge->text(), "  Signed out  ");
    EXPECT_EQ(c->clickThroughButton->text(), "Turn On Click-through");
    EXPECT_EQ(c->screenShareButton->text(), "Show Transcript in Screen Share");
    EXPECT_EQ(c->restartButton->text(), "Restart Server");
    EXPECT_EQ(c->modeControl->selectedSegment(), 0);
    EXPECT_EQ(c->engineControl->selectedSegment(), 0);
    // "System" is the visible name of the segment that stands for the engine value "apple".
    EXPECT_EQ(c->engineControl->labelForSegment(1), "System");
}

// Takes one window from starting to running, failed, waiting and running again. Each step also
// checks what it must leave alone, so the steps depend on their order.
TEST_F(ControlWindowTest, ServerStatusStates)
{
    EXPECT_EQ(c->statusLabel->text(), QString::fromUtf8("Starting\u2026"));
    EXPECT_EQ(dotColor(*c), SystemColors::gray());
    EXPECT_EQ(c->codeLabel->text(), "------");
    EXPECT_EQ(c->urlLabel->text(), QString::fromUtf8("\u2014"));
    EXPECT_EQ(c->hintLabel->text(), kHint);
    EXPECT_TRUE(c->qrImageView->pixmap().isNull());

    // No server yet: the recorder report changes nothing.
    c->setRecorderConnected(true);
    EXPECT_EQ(c->statusLabel->text(), QString::fromUtf8("Starting\u2026"));

    const HubProcess::Info info = runningInfo();
    c->setRunning(info);
    EXPECT_EQ(c->statusLabel->text(), QString::fromUtf8("Server running \u2014 waiting for your phone"));
    EXPECT_EQ(dotColor(*c), SystemColors::green());
    EXPECT_EQ(c->codeLabel->text(), info.pairCode);
    EXPECT_EQ(c->urlLabel->text(), info.recorderURL);
    EXPECT_EQ(c->recorderURL, info.recorderURL);
    EXPECT_EQ(c->viewerURL, info.viewerURL);
    EXPECT_FALSE(c->qrImageView->pixmap().isNull());
    // Both controls stood at segment 0 and move to 1 for "accurate" and "apple", so setRunning
    // applies the report's mode and engine as well as its links.
    EXPECT_EQ(c->modeControl->selectedSegment(), 1);
    EXPECT_EQ(c->engineControl->selectedSegment(), 1);

    c->setRecorderConnected(true);
    EXPECT_EQ(c->statusLabel->text(), QString::fromUtf8("Phone connected \u2014 transcribing"));
    EXPECT_EQ(dotColor(*c), SystemColors::green());
    c->setRecorderConnected(false);
    EXPECT_EQ(c->statusLabel->text(), QString::fromUtf8("Server running \u2014 waiting for your phone"));

    // A failure clears the code, the shown link and the picture, and puts the reason where the
    // certificate hint was.
    c->setFailed("node: not found");
    EXPECT_EQ(c->statusLabel->text(), "Server not running");
    EXPECT_EQ(dotColor(*c), SystemColors::red());
    EXPECT_EQ(c->codeLabel->text(), "------");
    EXPECT_EQ(c->urlLabel->text(), QString::fromUtf8("\u2014"));
    EXPECT_EQ(c->hintLabel->text(), "node: not found");
    EXPECT_TRUE(c->qrImageView->pixmap().isNull());
    EXPECT_TRUE(c->window->isVisible()); // a failure brings the window forward
    // The links of the last server stay for the copy buttons.
    EXPECT_EQ(c->recorderURL, info.recorderURL);

    // Waiting changes the headline and the dot but not the hint. The failure reason therefore
    // stays readable during a restart, until setRunning replaces it.
    c->setWaiting(QString::fromUtf8("Restarting local server\u2026"));
    EXPECT_EQ(c->statusLabel->text(), QString::fromUtf8("Restarting local server\u2026"));
    EXPECT_EQ(dotColor(*c), SystemColors::gray());
    EXPECT_EQ(c->hintLabel->text(), "node: not found"); // unchanged
    // After the failure no server counts as running, so this report is ignored again, as it was
    // before the first start.
    c->setRecorderConnected(true);
    EXPECT_EQ(c->statusLabel->text(), QString::fromUtf8("Restarting local server\u2026"));

    c->setRunning(info);
    EXPECT_EQ(c->hintLabel->text(), kHint);
    EXPECT_FALSE(c->qrImageView->pixmap().isNull());

    // A link too long for the label is cut in the middle; the copy keeps it whole.
    HubProcess::Info longer = info;
    longer.recorderURL = "https://192.168.100.200:8425/recorder?code=482913&session=" + QString(40, 'x') + "end";
    c->setRunning(longer);
    const QString shown = c->urlLabel->text();
    EXPECT_TRUE(shown.startsWith("https://192.168.")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("xend")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    // Measured with the label's own font, so the limit of 280 pixels holds whatever font the
    // machine provides.
    EXPECT_LE(c->urlLabel->fontMetrics().horizontalAdvance(shown), 280);
    EXPECT_EQ(c->recorderURL, longer.recorderURL);
}

// Rebuilds the code with the encoder and compares it with the picture module by module, which
// finds a shifted, mirrored or badly scaled drawing without needing a scanner.
TEST_F(ControlWindowTest, QrCodeHoldsTheLinksModules)
{
    const QString link = runningInfo().recorderURL;
    const auto image = ControlWindowController::qrCode(link, 150);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->size(), QSize(150, 150));

    // Sample the centre of every module and compare with the encoder's own.
    const QByteArray bytes = link.toUtf8();
    // Version 0 lets the library choose the smallest size that fits. The correction level has to
    // be the one the window uses, because another level gives a different pattern.
    QRcode* code = QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()),
                                     0, QR_ECLEVEL_M);
    ASSERT_NE(code, nullptr);
    // The picture has a border one module wide on each side. This link has 34 bytes, which at
    // level M needs 29 modules, so the side counts 31 and one module is 150 / 31, about 4.84
    // pixels.
    const int modules = code->width + 2;
    const double pitch = 150.0 / modules;
    int wrong = 0;
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit says whether the module is dark; the encoder uses the higher
            // bits for other marks.
            const bool dark = code->data[y * code->width + x] & 1;
            // Adding 1.5 skips the border module and goes to the middle of the next one. With a
            // pitch of 4.84, module 0 is read at pixel 7 and module 28 at pixel 142, well inside
            // the 150.
            const QRgb px = image->pixel(int((x + 1.5) * pitch), int((y + 1.5) * pitch));
            if (dark != (qGray(px) < 128))
                ++wrong;
        }
    // Released before the expectations, since the encoder's result belongs to the caller.
    QRcode_free(code);
    EXPECT_EQ(wrong, 0);
    // The border is white.
    EXPECT_EQ(qGray(image->pixel(0, 0)), 255);
    EXPECT_FALSE(ControlWindowController::qrCode(link, 0).has_value());
}

// The caption and the hint say what is true of the hub's link: a LAN
// address or none, https (the certificate warning) or not.
TEST_F(ControlWindowTest, PhoneTextsFollowTheNetworkAndTheLink)
{
    const QString scan = QStringLiteral("Scan with your phone's camera");
    const QString noNetwork = QStringLiteral("No network found");
    const QString noNetworkHint = QStringLiteral(
        "A phone can join once this computer is on its Wi-Fi: connect, then choose Restart Server in Settings.");
    EXPECT_EQ(c->scanLabel->text(), scan);
    // One server report and what the Phone tab should show for it.
    struct Case {
        const char* lanIP;
        const char* link;
        QString caption;
        QString hint;
        bool code; // a QR code to scan: a loopback link leads a phone nowhere
    };
    // The same window takes all the cases in turn, so each report also has to undo the one before.
    // The last case returns from a loopback link to an https one and expects the caption, hint and
    // picture back. Plain http on a LAN address has no certificate to warn about, so its hint is
    // empty.
    const Case cases[] = {
        {"192.168.1.20", "https://192.168.1.20:8424/r?code=0421", scan, kHint, true},
        {"127.0.0.1", "http://127.0.0.1:8424/r?code=0421", noNetwork, noNetworkHint, false},
        {"", "http://127.0.0.1:8424/r?code=0421", noNetwork, noNetworkHint, false},
        {"10.0.0.5", "http://10.0.0.5:8424/r?code=0421", scan, QString(), true},
        {"::1", "http://[::1]:8424/r?code=0421", noNetwork, noNetworkHint, false},
        {"10.0.0.5", "https://10.0.0.5:8424/r?code=0421", scan, kHint, true},
    };
    for (const Case& k : cases) {
        // Starts from the full report and replaces only the address and the link, so any
        // difference between cases comes from these two.
        HubProcess::Info info = runningInfo();
        info.lanIP = k.lanIP;
        info.recorderURL = k.link;
        c->setRunning(info);
        EXPECT_EQ(c->scanLabel->text(), k.caption) << k.lanIP << " " << k.link;
        EXPECT_EQ(c->hintLabel->text(), k.hint) << k.lanIP << " " << k.link;
        EXPECT_EQ(!c->qrImageView->pixmap().isNull(), k.code) << k.lanIP << " " << k.link;
        // The pairing code appears in every case, even where there is no picture to scan.
        EXPECT_EQ(c->codeLabel->text(), info.pairCode);
    }
}

// What a phone's camera sees in the Phone tab decodes to the recorder link.
TEST_F(ControlWindowTest, PhoneTabPictureDecodesToTheRecorderLink)
{
    // The build supplies the path of the scanner program. Where it has none, the test is skipped
    // and not failed.
    if (QStringLiteral(ZBARIMG_BIN).isEmpty())
        GTEST_SKIP() << "no zbarimg";
    HubProcess::Info info = runningInfo();
    info.recorderURL = "https://192.168.1.20:8424/r?code=0421";
    c->show();
    ASSERT_TRUE(waitFor([&] { return c->window->isVisible(); }));
    c->setRunning(info);
    // Lets pending layout and paint work finish, so that the grab does not catch the old picture.
    QCoreApplication::processEvents();
    // The QR holder as drawn, on a white sheet as the window sits on a screen.
    const QPixmap shot = c->qrImageView->parentWidget()->grab();
    // Adds 40 pixels of white on every side. The code's own border is one module wide, and
    // scanners look for a wider quiet zone around it.
    QImage sheet(shot.width() + 80, shot.height() + 80, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    // The painter is a temporary that ends with this statement, so drawing on the sheet is
    // finished before it is saved.
    QPainter(&sheet).drawPixmap(40, 40, shot);
    QTemporaryDir dir;
    const QString file = dir.filePath("phone-tab-qr.png");
    ASSERT_TRUE(sheet.save(file));
    QProcess zbar;
    // With --raw the program prints the decoded text without the symbol type in front, and
    // trimming removes the line end, so the output can be compared with the link directly.
    zbar.start(QStringLiteral(ZBARIMG_BIN), {"--quiet", "--raw", file});
    ASSERT_TRUE(zbar.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), info.recorderURL);
}

TEST_F(ControlWindowTest, SegmentsFollowTheSettersAndKnownValuesOnly)
{
    c->setMode("accurate");
    EXPECT_EQ(c->modeControl->selectedSegment(), 1);
    // A mode the control does not know leaves the selection where it was.
    c->setMode("dictation");
    EXPECT_EQ(c->modeControl->selectedSegment(), 1);
    c->setMode("fast");
    EXPECT_EQ(c->modeControl->selectedSegment(), 0);

    // Selection follows the engine's name and enabling follows the list, independently of each
    // other. Here segment 1 is therefore selected and greyed at the same time.
    c->setEngine("apple", QStringList{"whisper"});
    EXPECT_EQ(c->engineControl->selectedSegment(), 1);
    EXPECT_FALSE(c->engineControl->isEnabledForSegment(1));
    EXPECT_TRUE(c->engineControl->isEnabledForSegment(0));
    // An unknown name keeps the selection, and nullopt keeps the last known availability. Segment
    // 1 is still greyed from the call before.
    c->setEngine("parakeet", std::nullopt);
    EXPECT_EQ(c->engineControl->selectedSegment(), 1);
    EXPECT_FALSE(c->engineControl->isEnabledForSegment(1));
    c->setEngine("whisper", QStringList{"whisper", "apple"});
    EXPECT_EQ(c->engineControl->selectedSegment(), 0);
    EXPECT_TRUE(c->engineControl->isEnabledForSegment(1));

    c->setClickThrough(true);
    EXPECT_EQ(c->clickThroughButton->text(), "Turn Off Click-through");
    c->setClickThrough(false);
    EXPECT_EQ(c->clickThroughButton->text(), "Turn On Click-through");
    c->setScreenShare(true);
    EXPECT_EQ(c->screenShareButton->text(), "Hide Transcript from Screen Share");
    c->setScreenShare(false);
    EXPECT_EQ(c->screenShareButton->text(), "Show Transcript in Screen Share");
}

// Clicks the controls of the Settings tab and checks that each sends exactly one request, in click
// order.
TEST_F(ControlWindowTest, SettingsControlsSendTheirRequests)
{
    c->show();
    ASSERT_TRUE(waitFor([&] { return c->window->isVisible(); }));
    // The buttons have to be on the visible page, or the clicks would not reach them as a user's
    // would.
    c->tabView->selectTab(c->tabView->indexOf("settings"));
    QCoreApplication::processEvents();

    QTest::mouseClick(c->modeControl->segmentButton(1), Qt::LeftButton);
    QTest::mouseClick(c->engineControl->segmentButton(1), Qt::LeftButton);
    QTest::mouseClick(c->engineControl->segmentButton(0), Qt::LeftButton);
    for (const char* title : {"Show Transcript", "Open Saved Transcripts", "Turn On Click-through",
                              "Show Transcript in Screen Share", "Restart Server", "Quit"}) {
        QPushButton* b = buttonTitled(*c, QString::fromUtf8(title));
        ASSERT_NE(b, nullptr) << title;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    EXPECT_EQ(recorder.calls,
              (QStringList{"mode accurate", "engine apple", "engine whisper", "showTranscript",
                           "savedTranscripts", "clickThrough", "screenShare", "restartServer", "quit"}));

    // A disabled segment cannot be clicked.
    recorder.calls.clear();
    // Clears the way for the refused click: whisper is selected and segment 1 is greyed, so
    // neither the selection nor the call list may change.
    c->setEngine("whisper", QStringList{"whisper"});
    QTest::mouseClick(c->engineControl->segmentButton(1), Qt::LeftButton);
    EXPECT_TRUE(recorder.calls.isEmpty());
    EXPECT_EQ(c->engineControl->selectedSegment(), 0);

    // Without a delegate the requests are dropped.
    c->delegate = nullptr;
    // The mode control still stands at segment 1 from the first click, so this is a real change
    // that would otherwise be reported.
    QTest::mouseClick(c->modeControl->segmentButton(0), Qt::LeftButton);
    EXPECT_TRUE(recorder.calls.isEmpty());
}

TEST_F(ControlWindowTest, LockKeepsTheAccountTabAndSaysWhy)
{
    c->show();
    ASSERT_TRUE(waitFor([&] { return c->window->isVisible(); }));
    c->tabView->selectTab(c->tabView->indexOf("settings"));
    // The Account tab's message line receives the refusal.
    if (!c->accountMessage)
        c->accountMessage = new QLabel(c->window);
    // The window stands on Settings, so locking has to move it to Account by itself. That move
    // gives no message; the text appears only once the user tries to leave.
    c->setLocked(true);
    EXPECT_EQ(selected(), "account");
    EXPECT_TRUE(c->accountMessage->text().isEmpty());

    for (const char* id : {"phone", "ai", "plans", "settings"}) {
        clickTab(id);
        EXPECT_EQ(selected(), "account") << id;
    }
    // Keyboard selection is held back the same way.
    QTest::keyClick(c->tabView->tabBar(), Qt::Key_Right);
    // Right from Account would lead to Settings, the next tab in order.
    EXPECT_EQ(selected(), "account");
    EXPECT_EQ(c->accountMessage->text(), "Sign in or create an account to use Parlora.");
    EXPECT_EQ(c->accountMessage->palette().color(QPalette::WindowText), SystemColors::red());

    c->setLocked(false);
    // Unlocking goes to Phone, not back to the Settings tab that was open before the lock.
    EXPECT_EQ(selected(), "phone");
    clickTab("plans");
    EXPECT_EQ(selected(), "plans");
    // Unlocking an unlocked window keeps the tab.
    c->setLocked(false);
    EXPECT_EQ(selected(), "plans");
}

TEST_F(ControlWindowTest, CopyButtonsPutTheLinksOnTheClipboard)
{
    c->show();
    ASSERT_TRUE(waitFor([&] { return c->window->isVisible(); }));
    QClipboard* clipboard = QGuiApplication::clipboard();
    // A known text, so that the first click can be shown to leave the clipboard alone.
    clipboard->setText("before");

    // Nothing to copy before a server runs.
    QTest::mouseClick(c->copyButton, Qt::LeftButton);
    EXPECT_EQ(c->copyButton->text(), "Copy recorder link");
    EXPECT_EQ(clipboard->text(), "before");

    const HubProcess::Info info = runningInfo();
    c->setRunning(info);
    QTest::mouseClick(c->copyButton, Qt::LeftButton);
    EXPECT_EQ(clipboard->text(), info.recorderURL);
    EXPECT_EQ(c->copyButton->text(), "Copied");
    // The title comes back on a timer. The 20000 is a generous bound for slow machines, not the
    // expected delay.
    EXPECT_TRUE(waitFor([&] { return c->copyButton->text() == "Copy recorder link"; }, 20000));

    QPushButton* viewer = buttonTitled(*c, "Copy viewer link");
    ASSERT_NE(viewer, nullptr);
    QTest::mouseClick(viewer, Qt::LeftButton);
    EXPECT_EQ(clipboard->text(), info.viewerURL);
    // Unlike the recorder button, this one keeps its title after a copy.
    EXPECT_EQ(viewer->text(), "Copy viewer link");
}

TEST_F(ControlWindowTest, ClosingHidesTheWindowAndStoresTheTab)
{
    c->show();
    ASSERT_TRUE(waitFor([&] { return c->window->isVisible(); }));
    c->tabView->selectTab(c->tabView->indexOf("plans"));
    // Closing hides the window and does not destroy it, so c->window stays usable, and the current
    // tab is written at this point.
    c->window->close();
    EXPECT_FALSE(c->window->isVisible());
    EXPECT_EQ(defaults().value("ControlWindowTab").toString(), "plans");

    // The same window comes back.
    QWidget* before = c->window;
    c->show();
    EXPECT_EQ(c->window, before);
    EXPECT_TRUE(c->window->isVisible());

    // A new window opens on the stored tab; an unknown one is ignored.
    c.reset();
    // The old controller is reset first. Assigning straight away would construct the new one while
    // the old one still existed, and would destroy the old one only afterwards.
    c = std::make_unique<ControlWindowController>();
    EXPECT_EQ(selected(), "plans");
    defaults().setValue("ControlWindowTab", "no-such-tab");
    c.reset();
    c = std::make_unique<ControlWindowController>();
    // With an unknown stored tab the window falls back to the first one.
    EXPECT_EQ(selected(), "phone");
}

// A greyed whisper segment explains itself in its tooltip, and the explanation has to go once the
// engine is available again.
TEST_F(ControlWindowTest, AGreyedEngineSaysWhy)
{
    QAbstractButton* whisper = c->engineControl->segmentButton(0);
    c->setEngine("apple", QStringList{"apple"});
    ASSERT_FALSE(c->engineControl->isEnabledForSegment(0));
    EXPECT_TRUE(whisper->toolTip().contains("No Whisper model is installed")) << qPrintable(whisper->toolTip());
    c->setEngine("whisper", QStringList{"whisper", "apple"});
    EXPECT_TRUE(whisper->toolTip().isEmpty());
}

// The second click comes while the title already reads "Copied". If the button remembered whatever
// text it showed at the click, that word would be restored and stay for good.
TEST_F(ControlWindowTest, ACopyButtonClickedTwiceGetsItsOwnTitleBack)
{
    c->show();
    c->setRunning(runningInfo());
    QTest::mouseClick(c->copyButton, Qt::LeftButton);
    QTest::mouseClick(c->copyButton, Qt::LeftButton);
    EXPECT_EQ(c->copyButton->text(), "Copied");
    // Both restores have run.
    settle(2500);
    EXPECT_EQ(c->copyButton->text(), "Copy recorder link");
}

TEST_F(ControlWindowTest, ShowBringsBackAMinimizedWindow)
{
    c->show();
    ASSERT_TRUE(waitFor([&] { return c->window->isVisible(); }));
    c->window->showMinimized();
    // Minimizing goes through the window system and takes effect later, so show() is called only
    // once the window reports the state. Otherwise the test could pass without a minimized window.
    ASSERT_TRUE(waitFor([&] { return c->window->isMinimized(); }));
    c->show();
    EXPECT_TRUE(waitFor([&] { return !c->window->isMinimized(); }, 5000));
    EXPECT_TRUE(c->window->isVisible());
}

} // namespace

// Widgets need a QApplication, so it is made before any test runs. It lives until the tests have
// returned, and so outlasts every window the fixtures build.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
