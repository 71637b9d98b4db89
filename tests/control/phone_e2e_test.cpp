// A phone joins the whole app over the local network: the QR code on the
// Phone tab, read back from the tab's picture, is the link that Chromium in
// the phone's namespace opens; its microphone's speech arrives as transcript
// lines, and after Restart Server the page reconnects by itself and speech
// goes on. Run by phone_e2e.sh from a copy of the app folder.
#include "AppDelegate.h"
#include "app_test_main.h"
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
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr int kGuardMs = 90000; // a bound against hangs, not a speed target

// The app, with a note of every final line the hub sent it.
class PhoneApp : public AppDelegate {
public:
    using AppDelegate::AppDelegate;
    QStringList finals;
    void hubDidReceiveFinal(const QString& text, qint64 id) override
    {
        finals.append(text);
        AppDelegate::hubDidReceiveFinal(text, id);
    }
};

PhoneApp* app = nullptr;

ControlWindowController& control()
{
    return *app->control;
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
    EXPECT_FALSE(app->finals.first().trimmed().isEmpty());
    EXPECT_EQ(control().statusLabel->text(), QString::fromUtf8("Phone connected \u2014 transcribing"));

    // Restart Server, as the Settings tab's button does it.
    const qsizetype statesBefore = phone.states.size();
    const qsizetype finalsBefore = app->finals.size();
    control().restartButton->click();
    ASSERT_TRUE(QTest::qWaitFor([] { return !running(); }, kGuardMs));
    ASSERT_TRUE(QTest::qWaitFor(running, kGuardMs)) << control().hintLabel->text().toStdString();
    EXPECT_EQ(control().codeLabel->text(), code);
    EXPECT_EQ(control().recorderURL, link);
    ASSERT_TRUE(QTest::qWaitFor([&] { return phone.says("Recording", statesBefore + 1); }, kGuardMs))
        << phone.states.join(" | ").toStdString();
    EXPECT_TRUE(phone.says("Connection lost", statesBefore));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->finals.size() > finalsBefore; }, kGuardMs));
}

} // namespace

int main(int argc, char** argv)
{
    return runAppTests(argc, argv, app);
}
