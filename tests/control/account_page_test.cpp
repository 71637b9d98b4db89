// "Account…" on a private X server, where the desktop's opener is a stand-in
// that notes what it was given: the account token, carried in the page
// address's fragment, is in no command line (each is readable by every
// local user); a private page forwards the browser to the address and goes
// away after a while.
#include "AppDelegate.h"
#include "Desktop.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

int pagesIn(const QString& folder)
{
    return int(QDir(folder).entryList(QDir::Files).size());
}

TEST(AccountPage, OpensWithoutItsTokenInAnyCommandLine)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    ASSERT_FALSE(runtime.isEmpty());
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    // The stand-in opener notes its command line, the modes of the file it
    // got and of its folder, and a copy of the file.
    const QString out = bin.path() + "/seen";
    QFile opener(bin.path() + "/xdg-open");
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write(QStringLiteral("#!/bin/sh\n"
                                "f=$(printf '%s' \"$1\" | sed 's|^file://||')\n"
                                "tr '\\0' ' ' </proc/$$/cmdline >'%1.cmdline'\n"
                                "stat -c %a \"$f\" \"$(dirname \"$f\")\" >'%1.mode'\n"
                                "cp \"$f\" '%1.page'; printf '%s' \"$f\" >'%1.tmp'; mv '%1.tmp' '%1'\n")
                     .arg(out)
                     .toUtf8());
    opener.close();
    opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", bin.path().toLocal8Bit() + ':' + qgetenv("PATH"));

    AppDelegate d(Config::parse({"/app/Parlora"}));
    const QString secret = QStringLiteral("5ecret70ken5ecret70ken");
    const QString address = QStringLiteral("http://127.0.0.1:8424/account#t=") + secret;
    d.accountURL = address;
    d.controlDidRequestAccount();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(out); }, 30000)) << "nothing was opened";

    const QString page = readText(out);
    const QString cmdline = readText(out + ".cmdline");
    EXPECT_FALSE(cmdline.contains(secret)) << cmdline.toStdString();
    EXPECT_TRUE(cmdline.contains(page)) << cmdline.toStdString();
    const QString folder = runtime + "/Parlora";
    EXPECT_EQ(QFileInfo(page).absolutePath(), folder);
    EXPECT_EQ(readText(out + ".mode"), "600\n700\n");
    EXPECT_TRUE(readText(out + ".page").contains(QStringLiteral("location.replace(\"") + address + "\")"))
        << readText(out + ".page").toStdString();
    EXPECT_TRUE(QFile::exists(page));

    // Each page goes after its time: one with a short time shows it.
    ASSERT_TRUE(Desktop::openUrlThroughPage(QUrl(address), std::chrono::milliseconds(300)));
    EXPECT_EQ(pagesIn(folder), 2);
    EXPECT_TRUE(waitUntil([&] { return pagesIn(folder) == 1; }, 30000));
    EXPECT_TRUE(QFile::exists(page));
}

// Nothing in the address gets out of the script's string or the link.
TEST(AccountPage, ForwardingPageKeepsTheAddressWhole)
{
    const QString page = Desktop::forwardingPage(QUrl("http://127.0.0.1:9/account#t=a</script>\"&b"));
    EXPECT_FALSE(page.contains("a</script>")) << page.toStdString();
    EXPECT_TRUE(page.contains("location.replace(\"http://127.0.0.1:9/account#t=a%3C/script%3E%22&b\")"))
        << page.toStdString();
    EXPECT_TRUE(page.contains("href=\"http://127.0.0.1:9/account#t=a%3C/script%3E%22&amp;b\""))
        << page.toStdString();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
