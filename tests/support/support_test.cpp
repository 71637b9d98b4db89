// Reinstall detection, the help pages, the support mail and the welcome,
// from inside an app folder of their own on a private X server, with the
// desktop's default applications played by a handler that logs what it gets.
#include "AccountState.h"
#include "AppBundle.h"
#include "Reinstall.h"
#include "Resources.h"
#include "Support.h"
#include "Welcome.h"
#include "alert_reply.h"
#include "desktop_handler.h"
#include "qt_print.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <sys/utsname.h>

namespace {

QString support() { return Resources::supportDir(); }

// An absent file reads as "<missing>", so it is told apart from an empty one and a failed
// comparison shows the reason.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A failed ASSERT_TRUE returns from this helper only; the calling test goes on. The file is closed
// when f goes out of scope, so its bytes are on hand as soon as the call returns.
void write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Works out the expected identity independently: the birth time of the app folder in whole
// seconds. A time of 1700000000987 ms gives "1700000000", the fraction being cut off, not rounded.
QString bundleID()
{
    return QString::number(QFileInfo(*AppBundle::bundleDir()).birthTime().toMSecsSinceEpoch() / 1000);
}

} // namespace

// --- reinstall ----------------------------------------------------------------

TEST(Reinstall, TellsAReplacedAppFromItsOwnUpdate)
{
    const QString id = support() + "/install-id";
    const QString signOut = support() + "/sign-out-pending";
    const QString marker = support() + "/update-installing";
    ASSERT_FALSE(bundleID().isEmpty());

    // First launch: only the identity is written.
    Reinstall::check();
    EXPECT_EQ(read(id), bundleID().toUtf8());
    EXPECT_FALSE(QFileInfo::exists(signOut));

    // The same app again, also with a line end after the stored identity.
    Reinstall::check();
    // A line end must not count as another identity. The check also puts the file back in its
    // plain form, as the comparison below expects no newline.
    write(id, bundleID().toUtf8() + "\n");
    Reinstall::check();
    EXPECT_FALSE(QFileInfo::exists(signOut));
    EXPECT_EQ(read(id), bundleID().toUtf8());

    // Replaced by the app's own update: the marker is used up, no sign-out.
    write(id, "1000");
    // The marker is empty, so its presence alone has to hold back the sign-out request.
    write(marker, "");
    Reinstall::check();
    EXPECT_FALSE(QFileInfo::exists(signOut));
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_EQ(read(id), bundleID().toUtf8());

    // Replaced by anything else: the hub is asked to sign the user out.
    write(id, "1000");
    // The stored identity is as foreign as before, but the marker was used up by the previous
    // check. Were it still there, this replacement would pass for an update as well.
    Reinstall::check();
    EXPECT_EQ(read(signOut), "reinstalled");
    EXPECT_EQ(read(id), bundleID().toUtf8());

    // Owner, group and others: read-write for the owner only.
    const auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    // Qt also reports the rights of the current user in the bits 0x0F00, which repeat the owner's
    // here. The mask drops them: mode 0600 read by its owner is 0x6600 and is compared as 0x6000.
    EXPECT_EQ(QFile::permissions(id) & 0xF0FF, ownerOnly);
    EXPECT_EQ(QFile::permissions(signOut) & 0xF0FF, ownerOnly);

    // The request stays for the hub; the app never removes it.
    Reinstall::check();
    EXPECT_EQ(read(signOut), "reinstalled");
}

// --- help pages and the support mail -------------------------------------------

TEST(Support, DetailLines)
{
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    const QString release = QString::fromLatin1(u.release);
    // Only the part before the first dash counts: "6.8.0-45-generic" becomes 6, 8 and 0. A release
    // of just "6.8" still gives "6.8.0", through the default values below.
    const QStringList numbers = release.section('-', 0, 0).split('.');
    const QString system = "Linux " + numbers.value(0) + "." + numbers.value(1, "0") + "."
                         + numbers.value(2, "0") + ", " + Support::macModel();
    EXPECT_EQ(Support::appVersion(), "1.0.0 (100)");
    // For an absent file read() gives "<missing>", which is not empty, so the condition below asks
    // for the file's existence too.
    const QString product = QString::fromUtf8(read("/sys/class/dmi/id/product_name")).trimmed();
    if (QFileInfo::exists("/sys/class/dmi/id/product_name") && !product.isEmpty())
        EXPECT_TRUE(Support::macModel().contains(product)) << qPrintable(Support::macModel());

    EXPECT_EQ(Support::details(std::nullopt, "running"),
              "Parlora 1.0.0 (100)\n" + system + "\nServer: running");
    // A field that is not set leaves its line out altogether. The cases go through email alone,
    // both fields and plan alone.
    AccountState mailOnly;
    mailOnly.email = "ada@example.com";
    EXPECT_EQ(Support::details(mailOnly, "stopped"),
              "Parlora 1.0.0 (100)\n" + system + "\nAccount: ada@example.com\nServer: stopped");
    AccountState full = mailOnly;
    full.planName = "Pro";
    EXPECT_EQ(Support::details(full, "failed: boom"),
              "Parlora 1.0.0 (100)\n" + system
                  + "\nAccount: ada@example.com\nPlan: Pro\nServer: failed: boom");
    AccountState planOnly;
    planOnly.planName = "Free";
    EXPECT_EQ(Support::details(planOnly, "starting"),
              "Parlora 1.0.0 (100)\n" + system + "\nPlan: Free\nServer: starting");
}

TEST(Support, PagesOpenInTheBrowser)
{
    DesktopHandler browser({"x-scheme-handler/https", "x-scheme-handler/http"});
    Support::open("/privacy");
    // Waiting for the first page before opening the second fixes their order in the log, which the
    // comparison below relies on.
    browser.waitFor(1);
    Support::open("/terms");
    const QStringList got = browser.waitFor(2);
    EXPECT_EQ(got, (QStringList{Support::webBase() + "/privacy", Support::webBase() + "/terms"}));
    EXPECT_EQ(Support::downloadPageForUsers(), QUrl(Support::webBase()).host() + "/download");
}

TEST(Support, MailGoesToTheMailApp)
{
    DesktopHandler mail({"x-scheme-handler/mailto"});
    AccountState account;
    account.email = "ada@example.com";
    // The ampersand tests the encoding: left bare in the mailto query it would end the body early
    // and start a third item.
    account.planName = "Pro & Co";
    AlertReply noAlert;
    Support::contact(account, "running");
    const QStringList got = mail.waitFor(1);
    ASSERT_EQ(got.size(), 1);
    EXPECT_FALSE(noAlert.seen);
    const QUrl url(got[0]);
    EXPECT_EQ(url.scheme(), "mailto");
    EXPECT_EQ(url.path(), Support::mailAddress());
    const QUrlQuery query(url);
    const auto items = query.queryItems(QUrl::FullyDecoded);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].first, "subject");
    EXPECT_EQ(items[0].second, "Parlora help (Linux " + Support::appVersion() + ")");
    EXPECT_EQ(items[1].first, "body");
    EXPECT_EQ(items[1].second, "Please describe what happened and what you expected:\n\n\n\n--\n"
                                   + Support::details(account, "running") + "\n");
}

TEST(Support, WithoutAMailAppTheDetailsAreCopied)
{
    // A known text goes in first, so the last check passes only if contact() replaced it.
    QApplication::clipboard()->setText("earlier");
    // No handler for mailto is made in this test, which is what leads to the alert.
    AlertReply reply;
    Support::contact(std::nullopt, "stopped");
    ASSERT_TRUE(reply.seen);
    EXPECT_EQ(reply.text, "Email " + Support::mailAddress());
    EXPECT_EQ(reply.informative,
              "No mail app is set up on this computer. Write to " + Support::mailAddress()
                  + " from any email account. Your Parlora details have been copied, so you can "
                    "paste them into the message.");
    EXPECT_EQ(reply.buttons.size(), 1);
    EXPECT_EQ(QApplication::clipboard()->text(), Support::details(std::nullopt, "stopped"));
}

// --- welcome ----------------------------------------------------------------------

TEST(Welcome, ShownOnceAndItsFaqButtonOpensTheFaq)
{
    DesktopHandler browser({"x-scheme-handler/https", "x-scheme-handler/http"});
    {
        // The inner scope ends this reply before the next one is made, while the browser handler
        // lives on to log the page.
        AlertReply reply("Read the FAQ");
        Welcome::showIfFirstRun();
        ASSERT_TRUE(reply.seen);
        EXPECT_EQ(reply.text, "Welcome to Parlora");
        EXPECT_TRUE(reply.informative.startsWith("1. Sign in or create an account in the window behind this one."));
        EXPECT_TRUE(reply.informative.contains("the round \u25CD icon"));
        EXPECT_TRUE(reply.informative.endsWith("Need help? Choose Help & Support in the tray menu."));
        EXPECT_EQ(reply.informative, Welcome::text(std::nullopt));
        EXPECT_EQ(reply.buttons, (QStringList{"Get started", "Read the FAQ"}));
        EXPECT_EQ(reply.defaultButton, "Get started");
    }
    EXPECT_EQ(browser.waitFor(1), QStringList{Support::webBase() + "/faq"});
    EXPECT_TRUE(QSettings("Parlora", "Parlora").value("welcomeShown.v1").toBool());

    // Given no button to press, this one only watches. Events are processed before the check, so
    // an alert that was merely queued would be seen too.
    AlertReply again;
    Welcome::showIfFirstRun();
    QCoreApplication::processEvents();
    EXPECT_FALSE(again.seen);
}

// What the welcome tells a user of this build: where the words come from in
// each mode, how to start, and what the local account gives.
TEST(Welcome, SaysWhereTheWordsComeFromInEachMode)
{
    struct Case {
        std::optional<int> port;
        QString page;
    };
    // A known port appears in the address. Without one the text falls back to 8424 and mentions
    // that the port may differ.
    const Case cases[] = {{8431, "the recorder page at http://127.0.0.1:8431/ in your browser"},
                          {std::nullopt, "the recorder page at http://127.0.0.1:8424/ (another port"}};
    for (const Case& k : cases) {
        const QString text = Welcome::text(k.port);
        EXPECT_TRUE(text.contains(k.page)) << qPrintable(text);
        EXPECT_TRUE(text.contains("In Transcription mode the words come from a microphone you start"));
        EXPECT_TRUE(text.contains("In Auto AI mode Parlora listens to what this computer plays"));
        EXPECT_TRUE(text.contains("unlimited transcription"));
        EXPECT_FALSE(text.contains("30 minutes")) << "the local account has no weekly limit";
        EXPECT_FALSE(text.contains("read along")) << "the phone's page records, it shows no transcript";
    }
}

TEST(Welcome, GetStartedOpensNothing)
{
    // The flag may be set from an earlier test, and then no welcome would show and the test would
    // stop at its first assertion.
    QSettings("Parlora", "Parlora").remove("welcomeShown.v1");
    DesktopHandler browser({"x-scheme-handler/https", "x-scheme-handler/http"});
    AlertReply reply("Get started");
    Welcome::showIfFirstRun();
    ASSERT_TRUE(reply.seen);
    QElapsedTimer t;
    t.start();
    // That nothing opens cannot be waited for, so events run for half a second to give a wrongly
    // opened page time to reach the log.
    while (t.elapsed() < 500)
        QCoreApplication::processEvents();
    EXPECT_TRUE(browser.opened().isEmpty());
}

int main(int argc, char** argv)
{
    // QApplication connects to the display when it is constructed, so the private one has to be in
    // place by then.
    DesktopHandler::privateDesktop();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
