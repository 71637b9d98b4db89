/*
 * Drives a HubConnection against a hub inside the same process and compares what reaches its
 * delegate, written down as strings such as "final 'hi' 1", with the expected list. Frames go out
 * through the hub, the connection turns them into delegate calls that wait for the main thread,
 * and waitUntil() or spin() lets those calls through. Plain sleeps are used where calls must pile
 * up instead. Reconnect waits go to a test clock that notes their length in seconds, and a test
 * fires them by hand, so no back-off is sat out in real time. Most tests open the socket first,
 * since "connect" comes with the first message and not with the socket.
 */
#include "HubConnection.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class HubConnectionTest : public ConnectionTest {
protected:
    TestHub hub;

    // Opens a connection to the test hub and waits for its socket.
    void openToHub()
    {
        open(hub.port());
        // Waits for exactly one socket, so it suits a hub that has had none before. A failed
        // ASSERT here leaves this helper but not the test that called it.
        ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == 1; }));
    }

    // Sends `frame` followed by a marker and answers the calls it caused.
    QStringList callsFor(const QString& frame, bool binary = false)
    {
        // The serial keeps each marker unique. The delegate's list still holds the markers of
        // former calls, and a repeated one would end the wait before this frame had been handled.
        static int serial = 0;
        const QString marker = QString("marker %1").arg(++serial);
        const qsizetype before = delegate.calls.size();
        if (binary)
            hub.sendBinary(frame.toUtf8());
        else
            hub.sendText(frame);
        // Calls keep the order of the frames, so once the marker's notice has arrived, whatever
        // `frame` caused is already in the list. This is how a dropped frame is told from a slow
        // one without a fixed wait.
        hub.sendText(QString(R"({"type":"notice","text":"%1"})").arg(marker));
        const QString end = QString("notice '%1'").arg(marker);
        // On a timeout the answer is a list that no test expects, so the caller's comparison fails
        // and shows the reason.
        if (!waitUntil([&] { return delegate.calls.contains(end); }))
            return {"timed out"};
        // Takes what was added since `before`, then removes the marker's own notice. "connect"
        // goes too, because it comes with the first frame on a socket, whichever that is, and
        // would otherwise alter the first result of a test.
        QStringList calls = delegate.calls.mid(before);
        calls.removeAll(end);
        calls.removeAll("connect");
        return calls;
    }
};

TEST_F(HubConnectionTest, OpensTheViewerAddressAndAnnouncesOnTheFirstMessage)
{
    EXPECT_EQ(HubConnection::address(8424), "ws://127.0.0.1:8424/?role=viewer&client=mac-app");
    openToHub();
    EXPECT_EQ(hub.requestPaths.value(0), "/?role=viewer&client=mac-app");
    // Gives a "connect" that came too early the time to show up before the list is checked.
    spin(100);
    // An open socket that has delivered nothing is not yet "connected".
    EXPECT_TRUE(delegate.calls.isEmpty());
    EXPECT_FALSE(connection->announced());

    hub.sendText(R"({"type":"final","text":"hi","id":1})");
    hub.sendText(R"({"type":"partial","text":"more"})");
    // Two frames make three calls, as the first one also announces the connection ahead of its own
    // call.
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() == 3; }));
    EXPECT_EQ(delegate.calls, (QStringList{"connect", "final 'hi' 1", "partial 'more'"}));
    EXPECT_TRUE(connection->announced());
}

TEST_F(HubConnectionTest, CallsKeepTheOrderOfTheFrames)
{
    openToHub();
    QStringList expected{"connect"};
    for (int i = 1; i <= 500; ++i) {
        // Every third frame is binary, the others are text: 1 and 2 give finals, 3 gives "revise
        // 'r3' 3". Mixing the two kinds shows that they share one order, which a separate path for
        // binary frames could break.
        if (i % 3 == 0) {
            hub.sendBinary(QString(R"({"type":"revise","text":"r%1","id":%1})").arg(i).toUtf8());
            expected.append(QString("revise 'r%1' %1").arg(i));
        } else {
            hub.sendText(QString(R"({"type":"final","text":"f%1","id":%1})").arg(i));
            expected.append(QString("final 'f%1' %1").arg(i));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() == expected.size(); }));
    EXPECT_EQ(delegate.calls, expected);
}

// One frame and the delegate calls it must cause, in order. An empty list means that the frame is
// dropped without a call.
struct Row {
    const char* frame;
    QStringList calls;
};

TEST_F(HubConnectionTest, EveryIncomingRowWithMissingAndWrongTypedMembers)
{
    // The text an ai-question carries while there is no answer yet.
    const QString E = QString::fromUtf8("\u2026");
    // An id counts if it is a whole number that fits 64 bits: 3.0 gives 3 and both ends of the
    // range stay exact, while 2.5, "4", true and 9223372036854775808 give 0. A missing or wrongly
    // typed text becomes '' in most rows, but the ai rows keep "none" apart from an empty string,
    // and update, notice and account make no call without a usable member. One bad element empties
    // the whole engines list, and gpu is true unless a real false is sent. An unknown state is
    // shown as it came, which is why "Listening" passes.
    const Row rows[] = {
        {R"({"type":"final","text":"hello","id":3})", {"final 'hello' 3"}},
        {R"({"type":"final","text":"no id"})", {"final 'no id' 0"}},
        {R"({"type":"final","id":4})", {"final '' 4"}},
        {R"({"type":"final","text":5,"id":"4"})", {"final '' 0"}},
        {R"({"type":"final","text":"x","id":2.5})", {"final 'x' 0"}},
        {R"({"type":"final","text":"x","id":3.0})", {"final 'x' 3"}},
        {R"({"type":"final","text":"x","id":-7})", {"final 'x' -7"}},
        {R"({"type":"final","text":"x","id":1e30})", {"final 'x' 0"}},
        {R"({"type":"final","text":"x","id":9223372036854775807})",
         {"final 'x' 9223372036854775807"}},
        {R"({"type":"final","text":"x","id":-9223372036854775808})",
         {"final 'x' -9223372036854775808"}},
        {R"({"type":"final","text":"x","id":9223372036854775808})", {"final 'x' 0"}},
        {R"({"type":"final","text":"x","id":true})", {"final 'x' 0"}},
        {R"({"type":"revise","text":"fixed","id":9})", {"revise 'fixed' 9"}},
        {R"({"type":"revise"})", {"revise '' 0"}},
        {R"({"type":"partial","text":" words "})", {"partial ' words '"}},
        {R"({"type":"partial"})", {"partial ''"}},
        {R"({"type":"snippet","text":"code","label":"a.js"})", {"snippet 'code' 'a.js'"}},
        {R"({"type":"snippet","label":["x"]})", {"snippet '' ''"}},
        {R"({"type":"cleared","text":"ignored"})", {"cleared"}},
        {R"({"type":"update","update":{"state":"ready"}})", {R"(update {"state":"ready"})"}},
        {R"({"type":"update"})", {}},
        {R"({"type":"update","update":"ready"})", {}},
        {R"({"type":"notice","text":"Saved"})", {"notice 'Saved'"}},
        {R"({"type":"notice"})", {}},
        {R"({"type":"notice","text":null})", {}},
        {R"({"type":"account","account":{"signedIn":true}})", {"account signedIn=1"}},
        {R"({"type":"account","account":{}})", {"account signedIn=0"}},
        {R"({"type":"account"})", {}},
        {R"({"type":"account","account":[]})", {}},
        {R"({"type":"app-mode","appMode":"autoai","ai":{"provider":"claude"}})",
         {"app-mode 'autoai' ai=claude"}},
        {R"({"type":"app-mode","appMode":"transcribe"})", {"app-mode 'transcribe' ai=none"}},
        {R"({"type":"app-mode","appMode":"autoai","ai":{"model":"x"}})",
         {"app-mode 'autoai' ai=none"}},
        {R"({"type":"app-mode","ai":{"provider":"groq"}})", {"app-mode '' ai=groq"}},
        {R"({"type":"ai-question","id":4,"question":"Why?"})",
         {"ai 4 'Why?' '" + E + "' thinking"}},
        {R"({"type":"ai-question"})", {"ai 0 none '" + E + "' thinking"}},
        {R"({"type":"ai-answer","id":4,"text":"Because"})", {"ai 4 none 'Because' streaming"}},
        {R"({"type":"ai-answer","id":4})", {"ai 4 none none streaming"}},
        {R"({"type":"ai-answer","id":4,"text":""})", {"ai 4 none '' streaming"}},
        {R"({"type":"ai-done","id":4,"text":"Because."})", {"ai 4 none 'Because.' done"}},
        {R"({"type":"ai-done","id":"4","question":"q"})", {"ai 0 none none done"}},
        {R"({"type":"ai-error","id":5,"message":"No key"})", {"ai 5 none 'No key' error"}},
        {R"({"type":"ai-error","id":5,"text":"wrong member"})", {"ai 5 none none error"}},
        {R"({"type":"mode","mode":"accurate"})", {"mode 'accurate'"}},
        {R"({"type":"mode","mode":1})", {"mode ''"}},
        {R"({"type":"engine","engine":"whisper","engines":["whisper","apple"]})",
         {"engine 'whisper' [whisper,apple] gpu=true"}},
        {R"({"type":"engine","engine":"whisper","engineInfo":{"gpu":false}})",
         {"engine 'whisper' [] gpu=false"}},
        {R"({"type":"engine","engine":"apple","engineInfo":{"gpu":"no"}})",
         {"engine 'apple' [] gpu=true"}},
        {R"({"type":"engine","engine":"apple","engineInfo":false})", {"engine 'apple' [] gpu=true"}},
        {R"({"type":"engine","engines":["whisper",2]})", {"engine '' [] gpu=true"}},
        {R"({"type":"status","state":"listening"})", {"status 'Listening'"}},
        {R"({"type":"status","state":"recorder-online","reason":"x"})", {"status 'Listening'"}},
        {R"({"type":"status","state":"recorder-offline"})", {"status 'Recorder disconnected'"}},
        {R"({"type":"status","state":"installing"})",
         {QString::fromUtf8("status 'Installing model\u2026'")}},
        {R"({"type":"status","state":"switching"})",
         {QString::fromUtf8("status 'Switching engine\u2026'")}},
        {R"({"type":"status","state":"overloaded"})",
         {QString::fromUtf8("status 'Falling behind \u2014 audio dropped'")}},
        {R"({"type":"status","state":"locked","reason":"signed-out"})",
         {"status 'Sign in to start'"}},
        {R"({"type":"status","state":"locked"})",
         {QString::fromUtf8("status 'Paused \u2014 no transcription time left'")}},
        {R"({"type":"status","state":"locked","reason":"Signed-out"})",
         {QString::fromUtf8("status 'Paused \u2014 no transcription time left'")}},
        {R"({"type":"status","state":"locked","reason":7})",
         {QString::fromUtf8("status 'Paused \u2014 no transcription time left'")}},
        {R"({"type":"status","state":"error","reason":"crash"})", {"status 'Engine error'"}},
        {R"({"type":"status","state":"Listening"})", {"status 'Listening'"}},
        {R"({"type":"status","state":"warming up"})", {"status 'warming up'"}},
        {R"({"type":"status"})", {"status ''"}},
        {R"({"type":"status","state":{"a":1}})", {"status ''"}},
        // Types are exact; unknown types and frames without a string type are dropped.
        {R"({"type":"Final","text":"x"})", {}},
        {R"({"type":"ai","id":1})", {}},
        {R"({"type":3,"text":"x"})", {}},
        {R"({"text":"x"})", {}},
        {R"(["final"])", {}},
        {R"("final")", {}},
        {R"(not json at all)", {}},
        {R"({"type":"final","text":"x")", {}},
        {"", {}},
    };
    // All rows share one socket, so each row also shows that the malformed ones before it did not
    // end the connection.
    openToHub();
    for (const Row& row : rows)
        EXPECT_EQ(callsFor(QString::fromUtf8(row.frame)), row.calls) << row.frame;
}

TEST_F(HubConnectionTest, HistoryWithAndWithoutItsOptionalMembers)
{
    openToHub();

    // A history without members makes one call and no more: mode, account, app-mode and engine are
    // not reported with made-up defaults.
    EXPECT_EQ(callsFor(R"({"type":"history"})"), (QStringList{"history 0 '' offline"}));

    const QString full = R"({"type":"history",
        "entries":[{"id":1,"text":"one"},
                   {"kind":"snippet","text":"code","label":"a.js","id":"x"},
                   {"kind":"ai","id":2,"question":"q","text":"a","state":"streaming"},
                   {}],
        "partial":"so far","recorderOnline":true,
        "mode":"dictation","account":{"signedIn":true},
        "appMode":"autoai","ai":{"provider":"openai"},
        "engine":"apple","engines":["apple","whisper"],"engineInfo":{"gpu":false}})";
    // One frame fans out into five calls, with the history first and the settings after it in this
    // order.
    EXPECT_EQ(callsFor(full),
              (QStringList{"history 4 'so far' online", "mode 'dictation'", "account signedIn=1",
                           "app-mode 'autoai' ai=openai", "engine 'apple' [apple,whisper] gpu=false"}));
    // A reference into the delegate's record. Read it before the next callsFor() with a history,
    // which may add to that list and move its elements.
    const QList<HistoryEntry>& e = delegate.histories.last();
    ASSERT_EQ(e.size(), 4);
    EXPECT_EQ(e[0], (HistoryEntry{1, "final", "one", "", "", "done"}));
    // The id "x" is not a number and gives 0, while the entry itself is kept. The absent state
    // becomes "done".
    EXPECT_EQ(e[1], (HistoryEntry{0, "snippet", "code", "a.js", "", "done"}));
    EXPECT_EQ(e[2], (HistoryEntry{2, "ai", "a", "", "q", "streaming"}));
    // An empty object is still an entry and equals a default one. The first entry shows the same
    // for its missing kind, which becomes "final".
    EXPECT_EQ(e[3], HistoryEntry{});

    // Wrong types: entries with one non-object element count as absent;
    // optional members of the wrong type make no call.
    EXPECT_EQ(callsFor(R"({"type":"history","entries":[{"id":1,"text":"one"},5],
                           "partial":3,"recorderOnline":"yes","mode":2,"account":"me",
                           "appMode":false,"engine":["whisper"]})"),
              (QStringList{"history 0 '' offline"}));
    // Present members with absent companions take their defaults.
    EXPECT_EQ(callsFor(R"({"type":"history","appMode":"transcribe","engine":"whisper","account":{}})"),
              (QStringList{"history 0 '' offline", "account signedIn=0",
                           "app-mode 'transcribe' ai=none", "engine 'whisper' [] gpu=true"}));
}

TEST_F(HubConnectionTest, BinaryFramesAreReadAsUTF8)
{
    openToHub();
    EXPECT_EQ(callsFor(QString::fromUtf8(R"({"type":"final","text":"Grüße ✓","id":2})"), true),
              (QStringList{QString::fromUtf8("final 'Grüße ✓' 2")}));

    // A binary frame that is not UTF-8 is dropped.
    const qsizetype before = delegate.calls.size();
    // Sent by hand because callsFor() encodes a QString and so could not produce these bytes: 0xff
    // and 0xfe occur nowhere in UTF-8.
    hub.sendBinary(QByteArray("{\"type\":\"final\",\"text\":\"\xff\xfe\",\"id\":1}"));
    hub.sendText(R"({"type":"mode","mode":"fast"})");
    // The valid frame that follows serves as the marker. Had the bad one caused a call, that call
    // would stand first in the list compared below.
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() > before; }));
    EXPECT_EQ(delegate.calls.mid(before), (QStringList{"mode 'fast'"}));
}

TEST_F(HubConnectionTest, InvalidBinaryFrameStillAnnouncesTheSocket)
{
    openToHub();
    // 0xc3 opens a two-byte character, but 0x28 cannot continue it. The frame carries no usable
    // message, yet its arrival proves that the socket delivers, so "connect" is still made.
    hub.sendBinary(QByteArray("\xc3\x28"));
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() == 1; }));
    EXPECT_EQ(delegate.calls, QStringList{"connect"});
}

TEST_F(HubConnectionTest, ReconnectWaitsGrowAndCap)
{
    open(closedPort());
    // Each wait is 1.6 times the one before: 0.5, 0.8, 1.28 and so on up to 5.24288. The next
    // would be 8.388608 and is held at 8, where the waits then stay.
    const std::vector<double> expected = {0.5, 0.8, 1.28, 2.048, 3.2768, 5.24288, 8.0, 8.0, 8.0};
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(waitUntil([&] { return clock.waits.size() == i + 1; })) << "attempt " << i + 1;
        EXPECT_NEAR(clock.waits[i], expected[i], 1e-9) << "after failure " << i + 1;
        EXPECT_FALSE(connection->hasTask());
        // The last wait is left unfired, so that the number of failures matches the number of
        // expected waits when the disconnects are counted.
        if (i + 1 < expected.size())
            clock.fireNext();
    }
    // Each failed attempt reports a "disconnect", although no socket ever opened and "connect" was
    // never called.
    EXPECT_EQ(delegate.count("disconnect"), int(expected.size()));
    EXPECT_EQ(delegate.count("connect"), 0);
}

TEST_F(HubConnectionTest, DelayResetsOnlyOnTheFirstMessageOfANewSocket)
{
    hub.closeAtOnce = true;  // opens, then closes before any message
    open(hub.port());
    // The first attempt and three fired waits make four sockets. All of them open but deliver
    // nothing, so the wait keeps growing through 0.5, 0.8 and 1.28 to 2.048. A reset on opening
    // would give 0.5 each time.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(waitUntil([&] { return clock.waits.size() == size_t(i + 1); }));
        clock.fireNext();
    }
    ASSERT_TRUE(waitUntil([&] { return clock.waits.size() == 4; }));
    EXPECT_EQ(hub.accepted, 4);
    EXPECT_NEAR(clock.waits[3], 2.048, 1e-9);
    EXPECT_EQ(delegate.count("connect"), 0);

    // Messages flow on the next socket: the drop after it waits 0.5 s again.
    // (The hub closes once its message is delivered: what waits when the
    // socket ends is dropped.)
    hub.closeAtOnce = false;
    clock.fireNext();
    // The hub's list keeps the four ended sockets, so the new one is the fifth.
    ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == 5; }));
    hub.sendText(R"({"type":"mode","mode":"fast"})");
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.contains("mode 'fast'"); }));
    hub.last()->close();
    ASSERT_TRUE(waitUntil([&] { return clock.waits.size() == 5; }));
    EXPECT_NEAR(clock.waits[4], 0.5, 1e-9);
    // Only the tail is compared, because the four earlier sockets have each left a "disconnect" in
    // front.
    EXPECT_EQ(delegate.calls.mid(delegate.calls.size() - 3),
              (QStringList{"connect", "mode 'fast'", "disconnect"}));
    // The delay already stands at the wait after the one just scheduled: 0.5 was handed to the
    // clock, so 0.8 comes next.
    EXPECT_NEAR(connection->retryDelay(), 0.8, 1e-9);
}

TEST_F(HubConnectionTest, DisconnectClosesWithGoingAwayAndNeverReconnects)
{
    openToHub();
    hub.sendText(R"({"type":"cleared"})");
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() == 2; }));

    connection->disconnect();
    EXPECT_TRUE(connection->closed());
    EXPECT_FALSE(connection->hasTask());
    ASSERT_TRUE(waitUntil([&] { return !hub.closeCodes.isEmpty(); }));
    // 1001 is the WebSocket close code for an endpoint that is going away.
    EXPECT_EQ(hub.closeCodes.first(), 1001);
    spin(300);
    // No wait was even handed to the clock, so there is nothing that could open a second socket
    // later.
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_EQ(hub.accepted, 1);

    // Frames the hub still sends are not dispatched.
    connection->send(QJsonObject{{"type", "check-update"}});
    spin(100);
    // Looks at what the hub received: a send() after disconnect() goes nowhere and does not open a
    // socket for itself.
    EXPECT_TRUE(hub.received.isEmpty());
}

TEST_F(HubConnectionTest, DisconnectWhileWaitingCancelsThePendingReconnect)
{
    open(closedPort());
    ASSERT_TRUE(waitUntil([&] { return clock.waits.size() == 1; }));
    connection->disconnect();
    // Fires the clock after the disconnect, in case it still holds the wait. Another attempt at
    // the closed port would fail and show as a second wait and a second "disconnect".
    clock.fireNext();
    spin(300);
    EXPECT_EQ(clock.waits.size(), 1u);
    EXPECT_EQ(delegate.count("disconnect"), 1);
    EXPECT_FALSE(connection->hasTask());
}

TEST_F(HubConnectionTest, MessagesSentWhileTheSocketOpensArriveInOrder)
{
    open(hub.port());
    // Sent straight after open(), without waiting for the socket. The connection has to hold these
    // messages until the handshake is done and then pass them on in the order of the calls.
    for (int i = 0; i < 3; ++i)
        connection->send(QJsonObject{{"type", "set-mode"}, {"mode", QString::number(i)}});
    ASSERT_TRUE(waitUntil([&] { return hub.received.size() == 3; }));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(QJsonDocument::fromJson(hub.received[i].toUtf8()).object().value("mode").toString(),
                  QString::number(i));
    EXPECT_EQ(hub.accepted, 1);
}

TEST_F(HubConnectionTest, SendsCompactJSONAndDropsWithoutASocket)
{
    // This connection never had connect() called, unlike one whose socket is still opening, so its
    // message is dropped and not kept. It is gone before openToHub(), which counts on the hub's
    // first socket.
    auto early = std::make_unique<HubConnection>(hub.port());
    early->send(QJsonObject{{"type", "clear-session"}});  // no socket: dropped
    early.reset();

    openToHub();
    connection->send(QJsonObject{{"type", "set-mode"}, {"mode", "accurate"}});
    connection->send(QJsonObject{{"type", "speaking"}, {"text", QString::fromUtf8("Hallo – “ja”")}});
    ASSERT_TRUE(waitUntil([&] { return hub.received.size() == 2; }));
    // No value in this message holds a space, so one could come only from indented JSON. The
    // second message would not do for this check, as its text has spaces.
    EXPECT_FALSE(hub.received[0].contains(' '));
    EXPECT_EQ(QJsonDocument::fromJson(hub.received[0].toUtf8()).object(),
              (QJsonObject{{"type", "set-mode"}, {"mode", "accurate"}}));
    EXPECT_EQ(QJsonDocument::fromJson(hub.received[1].toUtf8()).object().value("text").toString(),
              QString::fromUtf8("Hallo – “ja”"));
    spin(100);
    EXPECT_EQ(hub.accepted, 1);  // nothing was sent on another socket
}

TEST_F(HubConnectionTest, NothingReachesTheDelegateOnceTheConnectionIsGone)
{
    openToHub();
    hub.sendText(R"({"type":"final","text":"first","id":1})");
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() == 2; }));

    // Frames in flight when the owner drops the connection end silently.
    for (int i = 0; i < 200; ++i)
        hub.sendText(R"({"type":"partial","text":"x"})");
    hub.last()->flush();
    // A plain sleep, not spin(): the main thread must not run its events here, or the calls would
    // be delivered instead of waiting when the connection goes.
    QThread::msleep(50);  // let the network thread take some of them in
    connection.reset();
    const qsizetype atDrop = delegate.calls.size();
    spin(300);
    EXPECT_EQ(delegate.calls.size(), atDrop);
    EXPECT_TRUE(clock.waits.empty());
    // Destroying the connection without disconnect() still closes the socket, so the hub is not
    // left with a viewer that is gone.
    ASSERT_TRUE(waitUntil([&] { return !hub.closeCodes.isEmpty(); }));
}

// Calls a socket caused that still wait for the main thread when the
// socket ends are dropped, so the next socket's history is not preceded by
// stale messages of the old hub.
TEST_F(HubConnectionTest, CallsOfAnEndedSocketAreDropped)
{
    // A socket can end from either side, and both ways must drop the waiting calls. Each round
    // builds its own connection and clears the shared records at its end.
    for (const bool hubCloses : {true, false}) {
        SCOPED_TRACE(hubCloses ? "the hub closes" : "the app disconnects");
        open(hub.port());
        ASSERT_TRUE(waitUntil([&] { return !hub.sockets.isEmpty() && hub.last(); }));
        for (int i = 1; i <= 300; ++i)
            hub.sendText(QString(R"({"type":"final","text":"old %1","id":%1})").arg(i));
        if (hubCloses)
            hub.last()->close();
        hub.last()->flush();
        // The main thread takes nothing meanwhile: the calls wait.
        if (hubCloses) {
            QElapsedTimer t;
            t.start();
            // Sleeps instead of using waitUntil(), which would run the events and let the calls
            // through. As the main thread is held, hasTask() can turn false here only through work
            // on another thread.
            while (connection->hasTask() && t.elapsed() < 10000)
                QThread::msleep(5);
            ASSERT_FALSE(connection->hasTask()) << "the socket's end was not seen";
        } else {
            // Nothing marks the arrival of the frames while the main thread is held, so this is a
            // fixed time for them to come in.
            QThread::msleep(500);
            connection->disconnect();
        }
        ASSERT_TRUE(waitUntil([&] { return delegate.calls.contains("disconnect"); }));
        spin(100);
        // Not even "connect" remains: the announcement waited with the finals and was dropped with
        // them. The end of the socket is still reported, once.
        EXPECT_EQ(delegate.calls, QStringList{"disconnect"});

        // The next socket starts with the new hub's history.
        delegate.calls.clear();
        const qsizetype socketsBefore = hub.sockets.size();
        // After the hub's close the connection has scheduled its own reconnect, which the clock
        // fires. After disconnect() nothing is scheduled, and a new connect() brings the same
        // object back into use.
        if (hubCloses) {
            ASSERT_TRUE(waitUntil([&] { return clock.waits.size() == 1; }));
            clock.fireNext();
        } else {
            connection->connect();
        }
        ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == socketsBefore + 1; }));
        hub.sendText(R"({"type":"history","entries":[{"id":1,"text":"new"}]})");
        ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() == 2; }));
        EXPECT_EQ(delegate.calls, (QStringList{"connect", "history 1 '' offline"}));
        // The connection goes first, so that it cannot add to the lists while they are emptied. A
        // leftover socket would satisfy the next round's wait before its own had opened.
        connection.reset();
        hub.sockets.clear();
        clock.waits.clear();
        clock.pending.clear();
        delegate.calls.clear();
    }
}

TEST_F(HubConnectionTest, ADestroyedDelegateIsNotCalled)
{
    // A delegate of its own, so that it can be destroyed while the connection lives on.
    auto gone = std::make_unique<RecordingDelegate>();
    connection = std::make_unique<HubConnection>(hub.port());
    connection->setScheduler(clock.scheduler());
    connection->setDelegate(gone.get());
    connection->connect();
    ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == 1; }));
    gone.reset();
    EXPECT_EQ(connection->delegate(), nullptr);
    hub.sendText(R"({"type":"final","text":"x","id":1})");
    hub.last()->close();
    // Without a delegate the connection goes on working: it still sees the close and schedules the
    // next attempt.
    ASSERT_TRUE(waitUntil([&] { return clock.waits.size() == 1; }));
    spin(50);
}

// Calls that wait are delivered in runs of bounded time, each between
// hubWillDeliver() and hubDidDeliver(), in order; other work of the main
// thread gets its turn between runs, so a flood never holds it.
TEST_F(HubConnectionTest, WaitingCallsComeInBoundedRunsWithOtherWorkBetween)
{
    // Notes how the calls are grouped. `outsideRun` stays true once a final has come outside a
    // run, and `timerSawFinals` keeps its -1 if the timer never fires.
    struct SlowDelegate : RecordingDelegate {
        int runs = 0;
        bool inRun = false;
        bool outsideRun = false;
        int timerSawFinals = -1;
        void hubWillDeliver() override
        {
            EXPECT_FALSE(inRun);
            inRun = true;
            // Queued at the start of the first run, this timer stands for the other work of the
            // main thread. The number of finals it finds tells how long it had to wait for its
            // turn.
            if (++runs == 1)
                QTimer::singleShot(0, this, [this] { timerSawFinals = count("final"); });
        }
        void hubDidDeliver() override
        {
            EXPECT_TRUE(inRun);
            inRun = false;
        }
        void hubDidReceiveFinal(const QString& text, qint64 id) override
        {
            outsideRun = outsideRun || !inRun;
            RecordingDelegate::hubDidReceiveFinal(text, id);
            QThread::msleep(1); // a slow render
        }
    } slow;
    connection = std::make_unique<HubConnection>(hub.port());
    connection->setScheduler(clock.scheduler());
    connection->setDelegate(&slow);
    connection->connect();
    ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == 1; }));
    QStringList expected{"connect"};
    for (int i = 1; i <= 200; ++i) {
        hub.sendText(QString(R"({"type":"final","text":"f%1","id":%1})").arg(i));
        expected.append(QString("final 'f%1' %1").arg(i));
    }
    hub.last()->flush();
    // The last final is recorded before its run is closed, so the wait also asks for the run to
    // have ended.
    ASSERT_TRUE(waitUntil([&] { return slow.calls.size() == expected.size() && !slow.inRun; }, 30000));
    EXPECT_EQ(slow.calls, expected);
    EXPECT_FALSE(slow.outsideRun);
    // 200 ms of calls: far more than one run's share.
    EXPECT_GE(slow.runs, 5);
    EXPECT_GE(slow.timerSawFinals, 0);
    EXPECT_LT(slow.timerSawFinals, 200) << "the timer waited for the whole flood";
    // `slow` is a local and ends before the fixture does, so the connection that points to it is
    // dropped first.
    connection.reset();
}

} // namespace

int main(int argc, char** argv)
{
    // The sockets and timers of the tests need an application object for their events, so it is
    // made before any test runs and outlives them all.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
