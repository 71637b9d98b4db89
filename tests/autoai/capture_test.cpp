// System-audio capture against a private PulseAudio server with null sinks
// and a stand-in recorder endpoint on 127.0.0.1.
#include "AppDelegate.h"
#include "AudioTestSupport.h"
#include "Config.h"
#include "LoopbackCapture.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include <gtest/gtest.h>

namespace {

const QString kListening = QStringLiteral("Auto AI \u2014 listening to this computer's audio");
const QString kChanged = QStringLiteral("Auto AI \u2014 output device changed, still listening");

struct Report {
    QString message;
    bool ok;
};

// A capture whose reports are kept.
struct Capture {
    explicit Capture(int port) : capture(std::make_unique<LoopbackCapture>(port))
    {
        // Set before any start, so the first report is kept too. The callback holds this object's
        // address, so a Capture must not be moved.
        capture->onState = [this](const QString& message, bool ok) { reports.push_back({message, ok}); };
    }
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const Report& r : reports)
            n += r.message.startsWith(prefix) ? 1 : 0;
        return n;
    }
    std::unique_ptr<LoopbackCapture> capture;
    std::vector<Report> reports;
};

// A failed ASSERT in a helper leaves only the helper: the calling test records the failure and
// carries on.
void setDefaultSink(const QString& name)
{
    ASSERT_EQ(runProgram("pactl", {"set-default-sink", name}), 0);
}

class CaptureTest : public ::testing::Test {
protected:
    // One test moves the default to the other sink, so each test puts it back before it begins.
    void SetUp() override { setDefaultSink("nullsink"); }
};

TEST_F(CaptureTest, ToneReachesTheRecorderAsSixteenKilohertzFrames)
{
    RecorderServer hub;
    ASSERT_NE(hub.port, 0);
    Capture c(hub.port);
    c.capture->start();
    // The second start comes at once, before the first has reported, and has to be harmless.
    c.capture->start();
    ASSERT_TRUE(waitFor([&] { return !c.reports.empty() && hub.connections > 0; }, kAudioGuardMs));
    EXPECT_EQ(c.reports[0].message, kListening);
    EXPECT_TRUE(c.reports[0].ok);

    const QString tone = makeTone("tone1000", 1000, 1.5, 48000, 2);
    ASSERT_EQ(runProgram("paplay", {tone}), 0);
    // The tail of the tone, then some silence, has to come through.
    const int before = hub.sizes.size();
    // The count is taken after paplay has ended, so the ten further messages were received after
    // playback.
    ASSERT_TRUE(waitFor([&] { return hub.sizes.size() >= before + 10; }, kAudioGuardMs));

    c.capture->stop();
    ASSERT_TRUE(waitFor([&] { return !hub.closeCodes.isEmpty(); }, kAudioGuardMs));
    // 1000 is the WebSocket code for a normal closure, so stop has to close the connection in an
    // orderly way and not just drop it.
    EXPECT_EQ(hub.closeCodes.value(0), 1000);

    // The second start did nothing: one report, one connection.
    EXPECT_EQ(c.reports.size(), 1u);
    EXPECT_EQ(hub.connections, 1);
    EXPECT_EQ(hub.requests.value(0), "/?role=recorder&source=system&client=mac-system-audio");
    EXPECT_EQ(hub.textMessages, 0);
    for (int size : hub.sizes)
        ASSERT_EQ(size, 3200);

    // The recording also holds silence around the tone, so length and pitch are taken from the
    // loud part alone. The length may be off by 1600 samples, a tenth of a second at 16 kHz.
    const LoudPart part = loudPart(samplesOf(hub.audio), 16000);
    EXPECT_NEAR(part.hz, 1000.0, 10.0);
    // 1.5 s of tone at 16 kHz.
    EXPECT_NEAR(double(part.samples), 24000.0, 1600.0);
}

TEST_F(CaptureTest, StopWithoutStartAndAnImpossiblePort)
{
    {
        Capture idle(4000);
        idle.capture->stop();
        // A report could come late from the event loop, so the loop runs for a while before the
        // list is checked for being empty.
        settle(200);
        EXPECT_TRUE(idle.reports.empty());
    }
    // No recorder URL can be formed: capture still runs and reports.
    Capture c(70000);
    // 70000 is above 65535, the highest TCP port. The sound side has to work without the recorder
    // side, so the usual listening report is still expected.
    c.capture->start();
    ASSERT_TRUE(waitFor([&] { return !c.reports.empty(); }, kAudioGuardMs));
    EXPECT_EQ(c.reports[0].message, kListening);
    c.capture->stop();
    settle(200);
    EXPECT_EQ(c.reports.size(), 1u);
}

TEST_F(CaptureTest, ReconnectsAfterTheHubDrops)
{
    RecorderServer hub;
    // The port is kept because the capture knows only this number; the server has to come back on
    // the same one.
    const quint16 port = hub.port;
    Capture c(port);
    c.capture->start();
    // Three messages prove that audio is flowing before the connection is cut.
    ASSERT_TRUE(waitFor([&] { return hub.sizes.size() >= 3; }, kAudioGuardMs));

    hub.drop();
    // Retries go on while nothing listens.
    settle(2500);
    ASSERT_TRUE(hub.listen(port));
    // Counted once the server listens again, so the three further messages must have come over the
    // new connection.
    const int before = hub.sizes.size();
    ASSERT_TRUE(waitFor([&] { return hub.connections >= 2 && hub.sizes.size() >= before + 3; }, kAudioGuardMs));
    // Exactly two: the retries made during the outage must not leave several connections open once
    // the server is back.
    EXPECT_EQ(hub.connections, 2);
    for (int size : hub.sizes)
        ASSERT_EQ(size, 3200);
    // The outage concerns the recorder side only, so it is not reported as a change of the
    // capture's state.
    EXPECT_EQ(c.reports.size(), 1u);
}

TEST_F(CaptureTest, FollowsAChangeOfTheDefaultOutput)
{
    RecorderServer hub;
    Capture c(hub.port);
    c.capture->start();
    ASSERT_TRUE(waitFor([&] { return c.count(kListening) == 1 && hub.connections == 1; }, kAudioGuardMs));

    // Another default leaves the capture alone.
    ASSERT_EQ(runProgram("pactl", {"set-default-source", "othersink.monitor"}), 0);
    // The default source is an input setting. Its change must not be taken for a new output, so
    // the report count stays at one.
    settle(500);
    EXPECT_EQ(c.reports.size(), 1u);

    setDefaultSink("othersink");
    ASSERT_TRUE(waitFor([&] { return c.count(kChanged) == 1; }, kAudioGuardMs));
    EXPECT_TRUE(c.reports.back().ok);

    // A tone on the new output (44.1 kHz mono) arrives at 16 kHz.
    hub.audio.clear();
    const QString tone = makeTone("tone600", 600, 1.0, 44100, 1);
    ASSERT_EQ(runProgram("paplay", {"--device=othersink", tone}), 0);
    // One second at 16 kHz is 16000 samples; the wait ends above 15000, which leaves 1000 for soft
    // edges and resampling.
    ASSERT_TRUE(waitFor([&] { return loudPart(samplesOf(hub.audio), 16000).samples > 15000; }, kAudioGuardMs));
    // Lets the end of the tone arrive, so that the pitch is measured on the whole of it.
    settle(300);
    const LoudPart part = loudPart(samplesOf(hub.audio), 16000);
    EXPECT_NEAR(part.hz, 600.0, 8.0);

    // The old output is no longer heard.
    hub.audio.clear();
    // If the old sink were still recorded, this half second would show up as about 8000 loud
    // samples; none are allowed.
    ASSERT_EQ(runProgram("paplay", {"--device=nullsink", makeTone("tone1000", 1000, 0.5, 48000, 2)}), 0);
    settle(500);
    EXPECT_EQ(loudPart(samplesOf(hub.audio), 16000).samples, 0u);
    EXPECT_EQ(c.reports.size(), 2u);
    c.capture->stop();
}

// A sound server of the test's own on a socket of its own, so it can be
// killed and started again; PULSE_SERVER points at it while it exists.
class OwnSoundServer {
public:
    // The old value is read in the initializer list, before the body overwrites the variable. The
    // destructor needs it to hand the shared server back to later tests.
    OwnSoundServer() : socket(privateDir() + "/own-pulse.sock"), saved(qgetenv("PULSE_SERVER"))
    {
        qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
    }
    ~OwnSoundServer()
    {
        kill();
        qputenv("PULSE_SERVER", saved);
    }
    // Works again after kill(), since the process object and the socket path are reused. A started
    // process does not yet accept clients, so pactl is polled until it answers, and only then can
    // the default sink be set.
    bool start()
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        // Staying in the foreground keeps the server a child that QProcess can kill. With -n no
        // default script is read, so only the two modules named here are loaded, and without a PID
        // file it can run beside another server.
        process.start("pulseaudio",
                      {"--daemonize=no", "--system=false", "--exit-idle-time=-1", "--realtime=no",
                       "--high-priority=no", "--disable-shm=yes", "--use-pid-file=no", "-n",
                       "--log-level=error",
                       "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                       "--load=module-null-sink sink_name=ownsink rate=48000"});
        return process.waitForStarted()
               && waitFor([] { return runProgram("pactl", {"info"}) == 0; }, 30000)
               && runProgram("pactl", {"set-default-sink", "ownsink"}) == 0;
    }
    void kill()
    {
        // Lets the destructor call this after a test has already killed the server.
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        // Waits for the process to end, because QProcess refuses to start while it is still
        // running.
        process.waitForFinished();
    }

private:
    const QString socket;
    const QByteArray saved;
    QProcess process;
};

TEST_F(CaptureTest, FollowsTheSoundServerWhenItRestarts)
{
    // Declared before the capture, so PULSE_SERVER already points here when the capture connects,
    // and the server outlives the capture at the end of the test.
    OwnSoundServer sound;
    ASSERT_TRUE(sound.start());
    RecorderServer hub;
    Capture c(hub.port);
    c.capture->start();
    ASSERT_TRUE(waitFor([&] { return c.count(kListening) == 1 && hub.connections == 1; }, kAudioGuardMs));

    sound.kill();
    ASSERT_TRUE(waitFor([&] { return c.count("Lost system audio after a device change: ") == 1; }, kAudioGuardMs));
    EXPECT_FALSE(c.reports.back().ok);
    EXPECT_TRUE(c.reports.back().message.contains("Connecting to the sound server failed ("))
        << c.reports.back().message.toStdString();
    // Retries while it is away report nothing more.
    settle(2500);
    // Two reports in all: listening, then lost. Repeated failures while the server is away stay
    // quiet.
    EXPECT_EQ(c.reports.size(), 2u);

    ASSERT_TRUE(sound.start());
    // The return is reported with the same text as a changed output, not as a fresh start.
    ASSERT_TRUE(waitFor([&] { return c.count(kChanged) == 1; }, kAudioGuardMs));
    EXPECT_TRUE(c.reports.back().ok);
    hub.audio.clear();
    ASSERT_EQ(runProgram("paplay", {makeTone("tone700", 700, 1.0, 48000, 2)}), 0);
    ASSERT_TRUE(waitFor([&] { return loudPart(samplesOf(hub.audio), 16000).samples > 15000; }, kAudioGuardMs));
    EXPECT_NEAR(loudPart(samplesOf(hub.audio), 16000).hz, 700.0, 8.0);
    // The recorder connection was never dropped.
    EXPECT_EQ(hub.connections, 1);
    c.capture->stop();
}

TEST_F(CaptureTest, NoSoundServer)
{
    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", QByteArray("unix:") + privateDir().toUtf8() + "/no-such-socket");
    RecorderServer hub;
    Capture c(hub.port);
    c.capture->start();
    ASSERT_TRUE(waitFor([&] { return !c.reports.empty(); }, kAudioGuardMs));
    // Restored only after the failure has been reported, since the capture may read the variable
    // some time after start() returns.
    qputenv("PULSE_SERVER", saved);
    EXPECT_FALSE(c.reports[0].ok);
    EXPECT_TRUE(c.reports[0].message.startsWith(
        "Could not capture system audio: Connecting to the sound server failed ("))
        << c.reports[0].message.toStdString();
    EXPECT_TRUE(c.reports[0].message.endsWith(")"));
    settle(1500);
    // With no sound to send, the recorder must not be contacted at all.
    EXPECT_EQ(hub.connections, 0);
    EXPECT_EQ(c.reports.size(), 1u);
}

// A sound server that accepts the connection and never answers: the set-up
// gives up with its failure text, and leaving Auto AI does not wait on it.
TEST_F(CaptureTest, AnUnresponsiveSoundServerHoldsNeitherTheSetUpNorTheStop)
{
    QLocalServer silent;
    const QString path = privateDir() + "/silent-pulse.sock";
    QLocalServer::removeServer(path);
    ASSERT_TRUE(silent.listen(path));
    QList<QLocalSocket*> held;
    QObject::connect(&silent, &QLocalServer::newConnection, &silent, [&] {
        while (QLocalSocket* s = silent.nextPendingConnection())
            held << s;
    });
    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:" + path.toUtf8());
    RecorderServer hub;
    // Each wait on the sound server gives up after 5 s; the margin is for a
    // machine with every core busy.
    constexpr qint64 kAnswerMs = 5000, kLateMs = kAnswerMs + 2500;

    Capture c(hub.port);
    QElapsedTimer setUp;
    setUp.start();
    c.capture->start();
    ASSERT_TRUE(waitFor([&] { return !c.reports.empty(); }, 20000)) << "no report";
    EXPECT_GE(setUp.elapsed(), kAnswerMs - 200) << "gave up before the server had its time";
    EXPECT_LE(setUp.elapsed(), kLateMs) << "waited longer than its timeout";
    EXPECT_FALSE(c.reports[0].ok);
    EXPECT_TRUE(c.reports[0].message.startsWith(
        "Could not capture system audio: Connecting to the sound server failed ("))
        << c.reports[0].message.toStdString();
    EXPECT_FALSE(held.isEmpty());

    // Auto AI turned off while the capture still waits on the server.
    AppDelegate d(Config::parse({"/app/Parlora"}));
    d.hubPort = hub.port;
    QElapsedTimer sinceStart;
    sinceStart.start();
    d.startLoopback();
    std::weak_ptr<LoopbackCapture> started = d.loopback;
    ASSERT_FALSE(started.expired());
    settle(300);
    QElapsedTimer stopping;
    stopping.start();
    d.stopLoopback();
    EXPECT_LT(stopping.elapsed(), 1000);
    EXPECT_FALSE(d.loopback);
    // It is gone once its queue is free, when its wait on the server ends.
    EXPECT_TRUE(waitFor([&] { return started.expired(); }, 20000));
    EXPECT_LE(sinceStart.elapsed(), kLateMs) << "its wait outlived the timeout";
    qputenv("PULSE_SERVER", saved);
}

// 20 s of silence right after the start gives one warning; sound heard
// before that point prevents it for the rest of that start.
TEST_F(CaptureTest, SilenceWarningOnce)
{
    const QString warning = QStringLiteral("No meeting audio yet.");
    RecorderServer hub;
    // This capture starts before the silent one and keeps running, so it has passed its own 20 s
    // by the time the silent one warns. Its zero count at the end therefore means something.
    Capture heard(hub.port);
    heard.capture->start();
    ASSERT_TRUE(waitFor([&] { return heard.count(kListening) == 1; }, kAudioGuardMs));
    ASSERT_EQ(runProgram("paplay", {makeTone("short", 800, 0.3, 48000, 2)}), 0);
    settle(500);

    Capture silent(hub.port);
    QElapsedTimer clock;
    // Started before the capture, so the measured time cannot be shorter than the silence itself.
    // The bound of 19000 ms leaves one second of slack.
    clock.start();
    silent.capture->start();
    ASSERT_TRUE(waitFor([&] { return silent.count(warning) == 1; }, 120000));
    // 320000 frames at 16 kHz cannot pass in less than 20 s of real time.
    EXPECT_GE(clock.elapsed(), 19000);
    const Report r = silent.reports.back();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "No meeting audio yet. If something is playing, allow Parlora in Volume Control "
              "(pavucontrol) \u203A Recording to record the monitor of the output you hear.");
    // Silence goes on for three more seconds, in which a repeated warning would show.
    settle(3000);
    EXPECT_EQ(silent.count(warning), 1);
    EXPECT_EQ(heard.count(warning), 0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
