// The app's read-aloud as the hub's events drive it: lines in Transcription,
// finished answers in Auto AI, each announced to the hub as "speaking".
#include "AudioTestSupport.h"
#include "AppDelegate.h"
#include "ReadAloud.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// A stand-in hub viewer endpoint that keeps the "speaking" texts it receives.
struct ViewerHub {
    ViewerHub() : server(QStringLiteral("hub"), QWebSocketServer::NonSecureMode)
    {
        // One newConnection signal can stand for several waiting sockets, so the loop drains them
        // all. Each socket's handler writes into this object, which therefore has to stay at one
        // address while the server runs.
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* s = server.nextPendingConnection()) {
                ++viewers;
                QObject::connect(s, &QWebSocket::textMessageReceived, [this](const QString& m) {
                    const QJsonObject o = QJsonDocument::fromJson(m.toUtf8()).object();
                    // Text that is not a JSON object parses to an empty one, so it falls through
                    // here like any other message type.
                    if (o.value("type").toString() == "speaking")
                        spoken << o.value("text").toString();
                });
            }
        });
        // Port 0 lets the system pick a free port; the fixture reads it back with serverPort().
        server.listen(QHostAddress::LocalHost, 0);
    }
    QWebSocketServer server;
    int viewers = 0;
    QStringList spoken;
};

class AppReadAloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = std::make_unique<AppDelegate>(Config{});
        d->buildWindow();
        ASSERT_TRUE(d->readAloud);
        d->readAloud->isOn = true;
        d->connection = std::make_unique<HubConnection>(hub.server.serverPort());
        d->connection->connect();
        // Events sent before the viewer is connected could be missed by the hub, so no test starts
        // until it is counted.
        ASSERT_TRUE(waitFor([&] { return hub.viewers == 1; }, kAudioGuardMs));
    }
    void TearDown() override
    {
        d->connection->disconnect();
        d.reset();
    }
    // Both conditions are needed: between two texts nothing may be speaking while the queue still
    // holds one.
    bool idle() const { return !d->readAloud->speaking && d->readAloud->queue.isEmpty(); }

    ViewerHub hub;
    std::unique_ptr<AppDelegate> d;
};

TEST_F(AppReadAloud, LinesInTranscriptionAnswersInAutoAI)
{
    // The outer blanks and the asterisks go and a full stop is added; the blank second line must
    // announce nothing.
    d->hubDidReceiveFinal("  Good **morning** everyone  ", 1);
    d->hubDidReceiveFinal("   ", 2);
    ASSERT_TRUE(waitFor([&] { return hub.spoken.size() == 1 && idle(); }, 120000));
    EXPECT_EQ(hub.spoken.value(0), "Good morning everyone.");

    d->hubDidReceiveAppMode("autoai", std::nullopt);
    ASSERT_EQ(d->currentAppMode, "autoai");
    d->hubDidReceiveFinal("Not read in Auto AI", 3);
    // The streaming part stays silent, the finished answer is spoken once although it arrives
    // twice, and the fenced code becomes a fixed sentence. Item 10 has no answer, so it adds
    // nothing.
    d->hubDidReceiveAI(9, QString("Which region?"), QString("Use two regions."), "streaming");
    d->hubDidReceiveAI(9, std::nullopt, QString("Use two regions.\n```\nx = 1\n```"), "done");
    d->hubDidReceiveAI(9, std::nullopt, QString("Use two regions.\n```\nx = 1\n```"), "done");
    d->hubDidReceiveAI(10, QString("And?"), std::nullopt, "done");
    ASSERT_TRUE(waitFor([&] { return hub.spoken.size() == 2 && idle(); }, 120000));
    // Leaves time for a surplus announcement to arrive before the exact list is compared.
    settle(500);
    EXPECT_EQ(hub.spoken, QStringList({"Good morning everyone.", "Use two regions. Code shown on screen."}));

    // Clearing the session on every device silences read-aloud.
    d->hubDidReceiveAI(11, QString("Q"), QString("A much longer answer that is still being read out"), "done");
    // Waits for the announcement only, not for idle, so that the clearing comes while the answer
    // is still being read.
    ASSERT_TRUE(waitFor([&] { return hub.spoken.size() == 3; }, kAudioGuardMs));
    d->hubDidClearSession();
    EXPECT_TRUE(idle());
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Parlora");
    QCoreApplication::setApplicationName("Parlora");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
