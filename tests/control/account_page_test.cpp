// "Account…" on a private X server against the hub (node server.js), where
// the desktop's opener is a stand-in that notes what it was given: the
// account token is in no command line (each is readable by every local
// user); the opener gets a single-use address on 127.0.0.1 that the hub
// serves once and forwards to the account page.
#include "AppDelegate.h"
#include "test_support.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// GET without following redirects: the status and the Location header.
std::pair<int, QString> fetch(const QUrl& url)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = manager.get(request);
    waitUntil([&] { return reply->isFinished(); }, 30000);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString location = QString::fromUtf8(reply->rawHeader("Location"));
    delete reply;
    return {status, location};
}

TEST(AccountPage, OpensASingleUseAddressWithoutTheTokenInAnyCommandLine)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcess hub;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TOLVAN_HUB_PORT", "0");
    env.insert("TOLVAN_QUIET", "1");
    env.insert("TOLVAN_DATA_DIR", root.path() + "/data");
    env.insert("TOLVAN_MODELS_DIR", root.path() + "/models");
    env.insert("TOLVAN_WHISPER_BIN", root.path() + "/no-engine");
    env.insert("TOLVAN_ASR_BIN", root.path() + "/no-engine");
    hub.setProcessEnvironment(env);
    hub.setWorkingDirectory(QStringLiteral(HUB_DIR));
    hub.start(QStringLiteral(NODE_BIN), {QStringLiteral(HUB_DIR "/server.js")});
    QByteArray out;
    ASSERT_TRUE(waitUntil(
        [&] {
            out += hub.readAllStandardOutput();
            return out.contains("TOLVAN_READY ") && out.indexOf('\n', out.indexOf("TOLVAN_READY ")) > 0;
        },
        60000));
    const qsizetype at = out.indexOf("TOLVAN_READY ") + 13;
    const QJsonObject info = QJsonDocument::fromJson(out.mid(at, out.indexOf('\n', at) - at)).object();
    const QString accountURL = info.value("accountURL").toString();
    const QString token = QUrl(accountURL).fragment().remove("t=");
    ASSERT_GE(token.size(), 32);

    // The stand-in opener notes its command line and the address it got.
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString seen = bin.path() + "/seen";
    QFile opener(bin.path() + "/xdg-open");
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write(QStringLiteral("#!/bin/sh\n"
                                "tr '\\0' ' ' </proc/$$/cmdline >'%1.cmdline'\n"
                                "printf '%s' \"$1\" >'%1.tmp'; mv '%1.tmp' '%1'\n")
                     .arg(seen)
                     .toUtf8());
    opener.close();
    opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", bin.path().toLocal8Bit() + ':' + qgetenv("PATH"));

    AppDelegate d(Config::parse({"/app/Parlora"}));
    d.accountURL = accountURL;
    d.controlDidRequestAccount();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(seen); }, 30000)) << "nothing was opened";

    const QUrl opened(readText(seen));
    EXPECT_FALSE(readText(seen + ".cmdline").contains(token)) << readText(seen + ".cmdline").toStdString();
    EXPECT_EQ(opened.scheme(), "http");
    EXPECT_EQ(opened.host(), "127.0.0.1");
    EXPECT_EQ(opened.port(), info.value("localPort").toInt());
    EXPECT_TRUE(opened.path().startsWith("/account/once/")) << opened.toString().toStdString();
    // Once to the account page, then spent.
    EXPECT_EQ(fetch(opened), std::make_pair(303, QStringLiteral("/account")));
    EXPECT_EQ(fetch(opened).first, 410);

    hub.terminate();
    hub.waitForFinished(15000);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
