/*
 * Feeds HubConnection oversized, wrongly typed and badly encoded frames, and hubs that drop each
 * socket, to check that it neither fails nor retries too fast. The fixture's recording delegate
 * logs each call as a line of text, and its clock records the requested waits and runs them when a
 * test calls fireNext. Tests therefore step through reconnects without waiting for real time,
 * apart from one that uses the real timers. Frames that must be ignored are followed by a good
 * one, whose arrival shows that the earlier ones have been dealt with.
 */
#include "HubConnection.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

using BadInputTest = ConnectionTest;

// Unparsable frames are dropped one by one while the socket stays open, so the valid frame sent
// last still arrives.
TEST_F(BadInputTest, HugeAndDeeplyNestedFramesAreHandledOrDropped)
{
    TestHub hub;
    open(hub.port());
    ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == 1; }));

    // A 16 MB line of text is still one valid message.
    const QString big(16 * 1024 * 1024, QChar('a'));
    hub.sendText(R"({"type":"partial","text":")" + big + R"("})");
    // 16 MB that is not JSON, and nesting far beyond any parser's limit.
    hub.sendText(QString(16 * 1024 * 1024, QChar('{')));
    hub.sendText(QString(200000, QChar('[')) + QString(200000, QChar(']')));
    QString nested = R"({"type":"final","text":"deep","id":1,"x":)";
    nested += QString(5000, QChar('[')) + QString(5000, QChar(']')) + "}";
    // The outer object looks like a proper "final" message, but the nesting in its unused member
    // makes the whole frame unparsable. No call for 'deep' may appear.
    hub.sendText(nested);
    hub.sendText(R"({"type":"final","text":"after","id":2})");

    // The long limit allows for moving and parsing two frames of 16 MB.
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.contains("final 'after' 2"); }, 30000));
    ASSERT_EQ(delegate.calls.size(), 3);
    EXPECT_EQ(delegate.calls[0], "connect");
    // Compares the length alone, to keep a failure from printing 16 MB: 10 characters for the
    // wording plus 16777216 for the text.
    EXPECT_EQ(delegate.calls[1].size(), qsizetype(strlen("partial ''")) + big.size());
    EXPECT_EQ(delegate.calls[2], "final 'after' 2");
    EXPECT_EQ(hub.accepted, 1);  // the socket stayed up
    EXPECT_TRUE(clock.waits.empty());
}

TEST_F(BadInputTest, WrongTypesEverywhereNeverFail)
{
    TestHub hub;
    open(hub.port());
    ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == 1; }));
    // The first three frames have no string as their type and cause no call. The other eight cause
    // one call each, with the unusable members replaced by defaults, so nine calls are expected
    // with the leading "connect".
    const char* frames[] = {
        R"({"type":null})",
        R"({"type":{"type":"final"}})",
        R"({"type":["final"]})",
        R"({"type":"history","entries":{"0":{"id":1}}})",
        R"({"type":"history","entries":[[],[]]})",
        R"({"type":"app-mode","appMode":"autoai","ai":{"provider":"x","catalog":{"id":"y"}}})",
        R"({"type":"app-mode","appMode":"autoai","ai":{"provider":"x","catalog":[{"id":2},{"id":"ok","models":[{"label":"l"},7]}]}})",
        R"({"type":"account","account":{"transcribe":"unlimited","credits":[1],"meeting":{"endsAt":"soon"},"passes":1e300}})",
        R"({"type":"account","account":{"credits":{"passes":1e300,"meetingsLeft":-1e300}}})",
        R"({"type":"engine","engine":"whisper","engineInfo":{"gpu":null}})",
        R"({"type":"final","text":"end","id":-0.0})",
    };
    for (const char* f : frames)
        hub.sendText(QString::fromUtf8(f));
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.contains("final 'end' 0"); }));
    EXPECT_EQ(delegate.calls,
              (QStringList{"connect", "history 0 '' offline", "history 0 '' offline",
                           "app-mode 'autoai' ai=x", "app-mode 'autoai' ai=x",
                           "account signedIn=0", "account signedIn=0",
                           "engine 'whisper' [] gpu=true", "final 'end' 0"}));
    ASSERT_EQ(delegate.aiStates.size(), 2);
    EXPECT_TRUE(delegate.aiStates[0]->catalog.isEmpty());
    ASSERT_EQ(delegate.aiStates[1]->catalog.size(), 1);
    EXPECT_EQ(delegate.aiStates[1]->catalog[0].id, "ok");
    // A bad element empties its whole list: the 7 among the models also discards the valid-looking
    // object before it.
    EXPECT_TRUE(delegate.aiStates[1]->catalog[0].models.isEmpty());
    ASSERT_EQ(delegate.accounts.size(), 2);
    EXPECT_FALSE(delegate.accounts[0].unlimited);
    EXPECT_FALSE(delegate.accounts[0].meetingEndsAt.has_value());
    // Here passes stands beside credits and credits is an array, so nothing is read. In the second
    // account it stands inside the credits object and counts.
    EXPECT_EQ(delegate.accounts[0].passes, 0);
    // 1e300 is far outside the integer range. Clamping keeps the sign, so the passes stay positive
    // and meetingsLeft stays negative.
    EXPECT_GT(delegate.accounts[1].passes, 0);  // clamped, not wrapped
    EXPECT_LT(*delegate.accounts[1].meetingsLeft, 0);
}

TEST_F(BadInputTest, TextFrameThatIsNotUTF8DropsTheSocketAndReconnects)
{
    // RawHub sends a frame from an opcode and raw bytes, which allows a text frame (opcode 1) with
    // bytes that can't occur in UTF-8.
    RawHub hub;
    open(hub.port());
    ASSERT_TRUE(waitUntil([&] { return hub.handshakes == 1; }));
    hub.sendFrame(0x1, R"({"type":"final","text":"good","id":1})");
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() == 2; }));

    hub.sendFrame(0x1, QByteArray("{\"type\":\"final\",\"text\":\"\xff\xfe\xfd\",\"id\":2}"));
    ASSERT_TRUE(waitUntil([&] { return clock.waits.size() == 1; }));
    EXPECT_EQ(delegate.calls, (QStringList{"connect", "final 'good' 1", "disconnect"}));
    // The good message before the bad frame had reset the delay, so the wait is the shortest one.
    EXPECT_NEAR(clock.waits[0], 0.5, 1e-9);

    clock.fireNext();
    ASSERT_TRUE(waitUntil([&] { return hub.handshakes == 2; }));
    hub.sendFrame(0x1, R"({"type":"final","text":"again","id":3})");
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() == 5; }));
    EXPECT_EQ(delegate.calls.mid(3), (QStringList{"connect", "final 'again' 3"}));
}

// Accepting and closing at once, over and over: each failure waits its
// turn, no attempt happens without a fired wait, and the waits stop at 8 s.
TEST_F(BadInputTest, AcceptAndCloseLoopKeepsToTheWaits)
{
    TestHub hub;
    hub.closeAtOnce = true;
    open(hub.port());
    const int cycles = 25;
    for (int i = 1; i <= cycles; ++i) {
        ASSERT_TRUE(waitUntil([&] { return clock.waits.size() == size_t(i); })) << i;
        // Every fifth cycle lingers for 100 ms, so that an attempt made without a fired wait has
        // time to show up in `accepted`.
        spin(i % 5 == 0 ? 100 : 5);
        EXPECT_EQ(hub.accepted, i) << "an attempt without a fired wait";
        clock.fireNext();
    }
    for (size_t i = 1; i < clock.waits.size(); ++i)
        EXPECT_GE(clock.waits[i], clock.waits[i - 1]);
    EXPECT_DOUBLE_EQ(clock.waits.back(), 8.0);
    // No message ever arrived, so the sockets were not announced, yet each drop is still reported
    // as a disconnect.
    EXPECT_EQ(delegate.count("connect"), 0);
    EXPECT_EQ(delegate.count("disconnect"), cycles);

    // Once the hub behaves, the connection comes back with its good state.
    ASSERT_TRUE(waitUntil([&] { return hub.accepted == cycles + 1; }));
    // The attempt started by the loop's last fireNext must fail first. Its wait is the 26th, and
    // while it is pending the hub can change its behaviour without racing an open attempt.
    ASSERT_TRUE(waitUntil([&] { return clock.waits.size() == size_t(cycles + 1); }));
    hub.closeAtOnce = false;
    clock.fireNext();
    // The count includes the closed sockets: 26 dropped ones and the one that stays.
    ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == cycles + 2; }));
    hub.sendText(R"({"type":"mode","mode":"fast"})");
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.contains("mode 'fast'"); }));
    EXPECT_EQ(delegate.calls.mid(delegate.calls.size() - 2),
              (QStringList{"connect", "mode 'fast'"}));
    // The message put the delay back from 8 s to 0.5 s.
    EXPECT_NEAR(connection->retryDelay(), 0.5, 1e-9);
}

TEST_F(BadInputTest, TCPAcceptAndCloseBeforeTheHandshake)
{
    QTcpServer server;
    // Port 0 lets the system pick a free port, which serverPort() then reports.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    int accepted = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            ++accepted;
            s->close();
            // The socket may still have events pending, so it is deleted from the event loop and
            // not on the spot.
            s->deleteLater();
        }
    });
    open(server.serverPort());
    for (int i = 1; i <= 6; ++i) {
        ASSERT_TRUE(waitUntil([&] { return clock.waits.size() == size_t(i); })) << i;
        EXPECT_EQ(accepted, i);
        clock.fireNext();
    }
    // 0.5 s grown five times by 1.6 gives 5.24288 s. The seventh attempt has been started but its
    // wait is not recorded yet.
    EXPECT_NEAR(clock.waits.back(), 5.24288, 1e-9);  // the sixth wait
    EXPECT_EQ(delegate.count("connect"), 0);
}

// With the real timers, a hub that drops every socket at once sees no more
// attempts than the waits allow (a slow machine only makes fewer).
TEST_F(BadInputTest, RealTimerDoesNotSpin)
{
    TestHub hub;
    hub.closeAtOnce = true;
    // Built by hand without setScheduler, so that the connection keeps its real timers.
    connection = std::make_unique<HubConnection>(hub.port());
    connection->setDelegate(&delegate);
    QElapsedTimer elapsed;
    elapsed.start();
    connection->connect();
    spin(1200);
    // The elapsed time is measured, not assumed to be 1200 ms. Waits of 0.5, 0.8 and 1.28 s put
    // the fourth attempt at 2.58 s, which gives the limits below: two attempts before 1300 ms,
    // three before 2580 ms, then four.
    const qint64 ms = elapsed.elapsed();
    // Attempts start at 0, 0.5 and 1.3 s.
    const int allowed = ms < 1300 ? 2 : ms < 2580 ? 3 : 4;
    EXPECT_GE(hub.accepted, 1);
    EXPECT_LE(hub.accepted, allowed) << "after " << ms << " ms";
    connection->disconnect();
}

TEST_F(BadInputTest, AnAddressThatDoesNotParseDoesNothing)
{
    // Both lie outside the port range of 0 to 65535. No retry is scheduled either, as the address
    // would be just as wrong next time.
    for (int port : {-1, 70000}) {
        open(port);
        spin(100);
        EXPECT_FALSE(connection->hasTask()) << port;
        EXPECT_TRUE(clock.waits.empty()) << port;
    }
    EXPECT_TRUE(delegate.calls.isEmpty());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
