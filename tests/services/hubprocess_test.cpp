// The hub supervisor against small scripted Node programs standing in for
// the hub. The test process works in a private folder that becomes the
// resource root (it holds hub/server.js) and the support folder's parent.

#include "HubProcess.h"
#include "Resources.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QElapsedTimer>
#include <QProcess>

#include <csignal>
#include <sys/stat.h>

#ifdef HUBPROCESS_WITHOUT_PIDFD
#include <cerrno>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

using State = HubProcess::State;
using Kind = HubProcess::State::Kind;

namespace {

// Filled in by main before the tests run. The path is canonical, with links resolved, so tests can
// compare it and gRoot as plain strings with the paths that Resources and the hub give back.
QString gTemp;  // private folder of this test process
QString gRoot;  // resource root

QString fixture(const char* name) {
    return QStringLiteral(SERVICES_FIXTURES_DIR "/hubs/") + QLatin1String(name);
}

// ASSERT_TRUE leaves only this helper, not the calling test, so a failed copy is recorded while
// the test goes on. Call it before start(), which needs the script in place.
void useHub(const char* name) {
    // QFile::copy refuses to overwrite, so the script of the previous test has to go first.
    QFile::remove(gRoot + "/hub/server.js");
    ASSERT_TRUE(QFile::copy(fixture(name), gRoot + "/hub/server.js"));
}

// Signal 0 delivers nothing and only asks whether the process exists. A process that has ended but
// has not been reaped still counts as alive, so waiting for false also waits for the reaping. The
// pid must be positive: 0 would address the test's own process group and always look alive.
bool alive(pid_t pid) {
    return kill(pid, 0) == 0;
}

// Collects the states a hub reports, in order of delivery. The callback keeps a pointer to the
// recorder, so the recorder must stay in place while the hub can still report. Attaching another
// recorder to the same hub replaces the callback.
struct Recorder {
    QList<State> states;
    void attach(HubProcess& hub) {
        hub.onState = [this](const State& s) { states.append(s); };
    }
    int count(Kind k) const {
        return static_cast<int>(std::count_if(states.begin(), states.end(), [k](const State& s) { return s.kind == k; }));
    }
    bool has(Kind k) const { return count(k) > 0; }
    // Comparing the whole sequence checks the order and also that no extra state slipped in
    // between.
    QList<Kind> kinds() const {
        QList<Kind> out;
        for (const auto& s : states) out.append(s.kind);
        return out;
    }
};

class HubProcessTest : public ::testing::Test {
protected:
    // The tuning is shared by all supervisors in the process, so values set by one test are put
    // back to the defaults before the next.
    void SetUp() override {
        HubProcess::tuning() = {};
        // With a minute before the forced kill, a hub that ends soon after stop() must have ended
        // for another reason. Tests that want to see the kill set a shorter delay.
        HubProcess::tuning().killDelay = std::chrono::milliseconds(60000);
    }
    // States arrive some time after stop() returns. The short wait lets them come in while the
    // recorder still exists.
    void TearDown() override {
        hub.stop();
        settle(50);
    }
    // The mode and locale given here are the values the environment test expects in TOLVAN_MODE
    // and TOLVAN_LOCALE.
    HubProcess hub{QStringLiteral("accurate"), QStringLiteral("sv_SE"), false};
    Recorder rec;
};

}  // namespace

TEST_F(HubProcessTest, ReadyLineSplitAcrossReadsGivesOneRunningStateOnceComplete) {
    useHub("split_ready.js");
    const QString go = gTemp + "/go-split";
    // The hub receives this path through its environment, so it has to be set before start().
    qputenv("SERVICES_GO", go.toLocal8Bit());
    rec.attach(hub);
    hub.start();
    // Without waiting for this marker, the check below would also pass if the script had not yet
    // begun to write.
    ASSERT_TRUE(waitFor([&] { return hub.log().contains("partial-sent"); }));
    settle(300);
    EXPECT_FALSE(rec.has(Kind::running)) << "a ready line without its line feed is not complete";
    // The script waits for this file to appear before it completes the line.
    writeFile(go, "");
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::running); }));
    // Time for a wrongly repeated state to show up before the exact count is checked.
    settle(200);
    ASSERT_EQ(rec.count(Kind::running), 1);
    EXPECT_EQ(rec.kinds().first(), Kind::starting);
    const auto info = rec.states.last().info;
    EXPECT_EQ(info.pairCode, "1234");
    EXPECT_EQ(info.localPort, 9001);
    QFile::remove(go);
}

TEST_F(HubProcessTest, EachValidReadyLineGivesRunningWithDefaultsForMissingOrWrongTypes) {
    useHub("ready_lines.js");
    rec.attach(hub);
    hub.start();
    // Waiting for at least three and then settling lets a fourth, unwanted running state be caught
    // by the exact count.
    ASSERT_TRUE(waitFor([&] { return rec.count(Kind::running) >= 3; }));
    settle(200);
    ASSERT_EQ(rec.count(Kind::running), 3);
    QList<HubProcess::Info> infos;
    for (const auto& s : rec.states)
        if (s.kind == Kind::running) infos.append(s.info);

    const auto& d = infos[0];  // {}
    EXPECT_EQ(d.pairCode, "");
    EXPECT_EQ(d.lanIP, "");
    EXPECT_EQ(d.recorderURL, "");
    EXPECT_EQ(d.viewerURL, "");
    EXPECT_EQ(d.localPort, 8424);
    EXPECT_EQ(d.mode, "fast");
    EXPECT_EQ(d.engine, "whisper");
    EXPECT_EQ(d.appMode, "transcribe");
    // The account URL has no default: when missing it stays unset, which differs from the empty
    // strings above.
    EXPECT_FALSE(d.accountURL.has_value());

    const auto& w = infos[1];  // port as a string, pair code as a number
    // A value of the wrong type counts as missing for that field alone. The port falls back to
    // 8424 and the pair code to empty, while the valid fields of the same line are still used.
    EXPECT_EQ(w.localPort, 8424);
    EXPECT_EQ(w.pairCode, "");
    EXPECT_EQ(w.lanIP, "10.0.0.5");
    EXPECT_EQ(w.mode, "accurate");
    EXPECT_EQ(w.engine, "apple");
    EXPECT_EQ(w.appMode, "autoai");
    EXPECT_EQ(w.accountURL, QStringLiteral("http://127.0.0.1:9/a?t=k"));

    EXPECT_EQ(infos[2].localPort, 9100);
    // The account URL of the second line must not carry over into the third.
    EXPECT_FALSE(infos[2].accountURL.has_value());
    // Lines that are not ready lines are only logged.
    EXPECT_TRUE(hub.log().contains("TOLVAN_READY not json"));
}

TEST_F(HubProcessTest, AccountTokenReachesTheInfoButNotTheLog) {
    useHub("ready_token.js");
    rec.attach(hub);
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::running); }));
    // The callback gets the full URL, including the part after the # sign that the log leaves out.
    EXPECT_EQ(rec.states.last().info.accountURL, QStringLiteral("http://127.0.0.1:9200/account#t=s3cr3t-token"));
    const QString log = hub.log().join(u'\n');
    // Searching for only the beginning of the token also catches a log that cuts it short instead
    // of removing it.
    EXPECT_FALSE(log.contains("s3cr3t")) << log.toStdString();
    // Only the text after the # sign is replaced, by a single ellipsis character. The rest of the
    // line, with its closing quote and brace, stays readable.
    EXPECT_TRUE(log.contains(QStringLiteral("\"accountURL\":\"http://127.0.0.1:9200/account#\u2026\"}")))
        << log.toStdString();
}

TEST_F(HubProcessTest, LogKeepsTheNewest200NonBlankLines) {
    useHub("many_lines.js");
    rec.attach(hub);
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::running); }));
    // Read as soon as the running state arrives, so a ready line has to be in the log before its
    // state is delivered.
    const QStringList log = hub.log();
    ASSERT_EQ(log.size(), 200);
    EXPECT_EQ(log.first(), "line 52");
    EXPECT_EQ(log[198], "line 250");
    EXPECT_EQ(log.last(), "TOLVAN_READY {}");
    // Blank lines are left out before counting and take none of the 200 places.
    for (const QString& l : log) EXPECT_FALSE(l.trimmed().isEmpty());
}

TEST_F(HubProcessTest, EndOfTheHubIsReportedByItsExitStatus) {
    useHub("exits.js");
    // The fixed sentence is followed by a blank line and the hub's own output. The same text is
    // expected for exit code 1 and for a kill.
    const QString failedText =
        "The local server stopped unexpectedly.\n\nfirst line\nsecond line\nthird line";
    // Exit code 0 counts as stopped even though nobody called stop(). Another code or death by a
    // signal counts as failed.
    struct Case { const char* exit; Kind kind; } cases[] = {
        {"1", Kind::failed}, {"0", Kind::stopped}, {"kill", Kind::failed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit);
        qputenv("SERVICES_EXIT", c.exit);
        // A fresh recorder for each case keeps the states of the previous run out of the count
        // below.
        Recorder r;
        r.attach(hub);
        hub.start();
        ASSERT_TRUE(waitFor([&] { return r.has(Kind::failed) || r.has(Kind::stopped); }));
        settle(100);
        // Exactly one state follows starting, so the end of a hub must not be reported twice.
        ASSERT_EQ(r.states.size(), 2);
        EXPECT_EQ(r.states[0].kind, Kind::starting);
        EXPECT_EQ(r.states[1].kind, c.kind);
        if (c.kind == Kind::failed) EXPECT_EQ(r.states[1].message, failedText);
    }
    qunsetenv("SERVICES_EXIT");
}

TEST_F(HubProcessTest, StopReportsAtOnceClosesTheLivenessPipeAndKillsAHubThatIgnoresTerm) {
    // Long enough to see the hub live through SIGTERM, short enough to wait for the kill.
    HubProcess::tuning().killDelay = std::chrono::milliseconds(1500);
    useHub("ignores_term.js");
    rec.attach(hub);
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::running); }));
    // The script reports its own process id as the pair code.
    const pid_t pid = rec.states.last().info.pairCode.toInt();
    // toInt() gives 0 for text that is not a number, and alive(0) would never turn false.
    ASSERT_GT(pid, 0);
    // From here on the recorder holds only what stop() and the later kill cause.
    rec.states.clear();
    hub.stop();
    EXPECT_TRUE(rec.states.isEmpty()) << "states are delivered later, on the main thread";
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::stopped); }));
    // The hub saw its stdin end and the signal, and lived through it ...
    ASSERT_TRUE(waitFor([&] { return hub.log().contains("got SIGTERM") && hub.log().contains("stdin closed"); }));
    // ... until the delayed kill.
    ASSERT_TRUE(waitFor([&] { return !alive(pid); }));
    settle(200);
    EXPECT_EQ(rec.kinds(), QList<Kind>{Kind::stopped}) << "no further state from a stopped hub";
}

TEST_F(HubProcessTest, AStoppedHubsOutputIsLoggedButGivesNoStateAndDoesNotMixWithTheNextHub) {
    useHub("late_ready.js");
    rec.attach(hub);
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::running); }));
    hub.stop();
    // The first hub is already running and has loaded its script, so the file can be replaced
    // under it.
    useHub("plain.js");
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.count(Kind::running) == 2; }));
    ASSERT_TRUE(waitFor([&] { return hub.log().contains("TOLVAN_READY {\"pairCode\":\"late\"}"); }));
    // Time for a state wrongly made from the late line to arrive before the sequence is compared.
    settle(800);
    EXPECT_EQ(rec.kinds(), (QList<Kind>{Kind::starting, Kind::running, Kind::stopped, Kind::starting, Kind::running}));
    EXPECT_EQ(rec.states[1].info.pairCode, "first");
    // The second hub reports its process id here. A pair code of "late" would convert to 0 and
    // fail the check.
    EXPECT_GT(rec.states[4].info.pairCode.toInt(), 0) << rec.states[4].info.pairCode.toStdString();
}

TEST_F(HubProcessTest, HubGetsDefaultSignalActionsEvenWhenTheAppIgnoresTerm) {
    useHub("plain.js");
    // An ignored signal stays ignored across fork and exec, so the hub would inherit this unless
    // the supervisor sets the default action for it.
    auto* old = signal(SIGTERM, SIG_IGN);
    rec.attach(hub);
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::running); }));
    // The hub has its own copy of the signal actions by now, so restoring the test's action does
    // not affect it.
    signal(SIGTERM, old);
    const pid_t pid = rec.states.last().info.pairCode.toInt();
    hub.stop();
    // The kill delay is a minute here: only SIGTERM can end it this soon.
    EXPECT_TRUE(waitFor([&] { return !alive(pid); }, 20000));
}

TEST_F(HubProcessTest, StartWhileRunningDoesNothing) {
    useHub("plain.js");
    rec.attach(hub);
    hub.start();
    // The second call comes while the first start is still under way, the one further down when
    // the hub is running. Neither may add a state or a process.
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::running); }));
    hub.start();
    settle(400);
    EXPECT_EQ(rec.kinds(), (QList<Kind>{Kind::starting, Kind::running}));
}

TEST_F(HubProcessTest, RestartStopsThenStartsAgain) {
    useHub("plain.js");
    rec.attach(hub);
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::running); }));
    const pid_t first = rec.states.last().info.pairCode.toInt();
    hub.restart();
    ASSERT_TRUE(waitFor([&] { return rec.count(Kind::running) == 2; }));
    // The stopped state of the old hub must come before the starting state of the new one.
    EXPECT_EQ(rec.kinds(), (QList<Kind>{Kind::starting, Kind::running, Kind::stopped, Kind::starting, Kind::running}));
    EXPECT_NE(rec.states.last().info.pairCode.toInt(), first);
    EXPECT_TRUE(waitFor([&] { return !alive(first); }));
}

TEST_F(HubProcessTest, EnvironmentIsFilteredAndCarriesPathsModeAndOnlyTheAppsKeys) {
    useHub("env_dump.js");
    const QString out = gTemp + "/env.json";
    qputenv("SERVICES_ENV_OUT", out.toLocal8Bit());
    // TOLVAN_MODE and OPENAI_API_KEY must reach the hub with the app's values instead of these.
    // GROQ_API_KEY, for which the app has no key, must not reach it at all.
    const char* planted[] = {"NODE_OPTIONS", "NODE_EXTRA", "DYLD_INSERT_LIBRARIES", "TOLVAN_MODE",
                             "PARLORA_VAULT_KEY", "ELECTRON_RUN_AS_NODE", "OPENAI_API_KEY", "GROQ_API_KEY"};
    for (const char* name : planted) qputenv(name, "from-the-shell");
    // Has to follow the loop, which has just given this variable a text that node would reject at
    // startup.
    qputenv("NODE_OPTIONS", "");  // an empty value must not break node
    // The names are the app's own: the key stored under claude reaches the hub as
    // ANTHROPIC_API_KEY.
    hub.apiKeys = {{"openai", "sk-app"}, {"claude", "sk-ant"}};
    rec.attach(hub);
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::running); }));
    // The hub's environment was fixed at its launch, so the planted values can go.
    for (const char* name : planted) qunsetenv(name);

    // Read right after the running state, so the script has to write its dump before it prints the
    // ready line.
    const auto doc = QJsonDocument::fromJson(readAll(out)).object();
    const auto env = doc["env"].toObject();
    const QString support = Resources::supportDir();
    // SERVICES_ENV_OUT is in the list because unrelated variables pass through the filter, which
    // is also how the scripts get their settings.
    const QMap<QString, QString> expected = {
        {"TOLVAN_WEB_DIR", gRoot + "/web"},
        {"TOLVAN_CERT_DIR", support + "/certs"},
        {"TOLVAN_VOCAB_DIR", support + "/vocabulary"},
        {"TOLVAN_DATA_DIR", support},
        {"TOLVAN_WHISPER_BIN", gRoot + "/tolvan-whisper"},
        {"TOLVAN_MODELS_DIR", gRoot + "/models"},
        {"TOLVAN_MODE", "accurate"},
        {"TOLVAN_LOCALE", "sv_SE"},
        {"TOLVAN_QUIET", "1"},
        {"TOLVAN_PARENT_WATCH", "1"},
        {"PARLORA_EDITION", "customer"},
        {"OPENAI_API_KEY", "sk-app"},
        {"ANTHROPIC_API_KEY", "sk-ant"},
        {"SERVICES_ENV_OUT", out},
    };
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_EQ(env[it.key()].toString(), it.value()) << it.key().toStdString();
    // No bundle identifier here, and no secret store to give a vault key.
    for (const char* absent : {"TOLVAN_UPDATES", "PARLORA_VAULT_KEY", "NODE_EXTRA", "DYLD_INSERT_LIBRARIES",
                               "ELECTRON_RUN_AS_NODE", "GROQ_API_KEY", "GEMINI_API_KEY", "DAZIV_API_KEY"})
        EXPECT_FALSE(env.contains(absent)) << absent;
    EXPECT_TRUE(env["TOLVAN_ASR_BIN"].toString().endsWith("/tolvan-asr"));
    EXPECT_TRUE(env.contains("PATH"));
    EXPECT_EQ(doc["argv"].toArray()[1].toString(), gRoot + "/hub/server.js");
    EXPECT_EQ(QFileInfo(doc["cwd"].toString()).canonicalFilePath(), QFileInfo(gRoot + "/hub").canonicalFilePath());
    // Every start seeds the vocabulary first.
    EXPECT_TRUE(QFileInfo::exists(support + "/vocabulary/default.txt"));
    qunsetenv("SERVICES_ENV_OUT");
}

TEST_F(HubProcessTest, NodeFoundThroughTheLoginShellWhenNotAtAFixedPath) {
    useHub("plain.js");
    const QString bin = gTemp + "/shellonly";
    QDir().mkpath(bin);
    QFile::remove(bin + "/node");
    ASSERT_TRUE(QFile::link(QStringLiteral(NODE_PROGRAM), bin + "/node"));
    const QString shell = gTemp + "/fake-shell";
    // The script answers only to the exact call with -lc and 'command -v node', and otherwise
    // exits with 3. It puts spaces before the path, an empty line after it and a message on
    // stderr, so the lookup has to trim the output and keep stderr out of it.
    writeFile(shell, QByteArray("#!/bin/sh\n[ \"$1\" = -lc ] && [ \"$2\" = 'command -v node' ] || exit 3\n"
                                "printf '  %s\\n\\n' '") + bin.toUtf8() + "/node'\necho oops >&2\n");
    chmod(shell.toLocal8Bit().constData(), 0755);
    const QByteArray oldShell = qgetenv("SHELL");
    qputenv("SHELL", shell.toLocal8Bit());
    // An empty list means that no fixed path is tried, which leaves only the login shell. An unset
    // value would bring back the built-in paths.
    HubProcess::tuning().nodePaths = QStringList{};
    rec.attach(hub);
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::running) || rec.has(Kind::failed); }));
    qputenv("SHELL", oldShell);
    ASSERT_TRUE(rec.has(Kind::running)) << rec.states.last().message.toStdString();
    // The script reports the node path it was started with as lanIP: the link that the shell
    // named, not the program it points to.
    EXPECT_EQ(rec.states.last().info.lanIP, bin + "/node");
}

TEST_F(HubProcessTest, StartFailsWithoutNodeOrWithoutTheHubScript) {
    HubProcess::tuning().nodePaths = QStringList{};
    const QByteArray oldShell = qgetenv("SHELL");
    // /bin/false prints nothing and exits with an error, so the shell lookup finds no node either.
    qputenv("SHELL", "/bin/false");
    rec.attach(hub);
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::failed); }));
    EXPECT_EQ(rec.states.last().message,
              "Node.js was not found.\n\nParlora needs Node to run its local server.\n"
              "Install it with:  sudo apt install nodejs");
    qputenv("SHELL", oldShell);
    // Node can be found again, so the second failure can only come from the missing script.
    HubProcess::tuning().nodePaths.reset();

    QFile::remove(gRoot + "/hub/server.js");
    rec.states.clear();
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::failed); }));
    // A start that fails on a missing file still reports starting first.
    EXPECT_EQ(rec.kinds(), (QList<Kind>{Kind::starting, Kind::failed}));
    EXPECT_EQ(rec.states.last().message, "Hub script missing at " + gRoot + "/hub/server.js");
}

// A login shell that never answers holds the start for a few seconds only;
// the lookup then goes on as if it had found nothing.
TEST_F(HubProcessTest, LoginShellThatHangsIsGivenUpAfterAFewSeconds) {
    useHub("plain.js");
    const QString shell = gTemp + "/hanging-shell";
    writeFile(shell, "#!/bin/sh\nexec sleep 600\n");
    chmod(shell.toLocal8Bit().constData(), 0755);
    const QByteArray oldShell = qgetenv("SHELL");
    qputenv("SHELL", shell.toLocal8Bit());
    HubProcess::tuning().nodePaths = QStringList{};
    rec.attach(hub);
    QElapsedTimer elapsed;
    elapsed.start();
    // The lookup runs inside start() and blocks it, so timing this one call measures how long the
    // shell was given.
    hub.start();
    const qint64 ms = elapsed.elapsed();
    qputenv("SHELL", oldShell);
    // The shell gets 3 s; after that at most the second that its kill may
    // take, and a margin for a loaded machine.
    constexpr qint64 kTimeoutMs = 3000;
    // The lower bound shows that the shell really got its full time and that start() did not fail
    // early for another reason.
    EXPECT_GE(ms, kTimeoutMs);
    // The limit is 5500 ms: 3000 for the shell, up to 1000 for its kill and 1500 as margin.
    EXPECT_LT(ms, kTimeoutMs + 2500) << "start() waited " << ms << " ms for the shell";
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::failed); }));
    EXPECT_TRUE(rec.states.last().message.startsWith("Node.js was not found."));
    QProcess pgrep;
    pgrep.start("pgrep", {"-f", shell});
    pgrep.waitForFinished(10000);
    EXPECT_TRUE(pgrep.readAllStandardOutput().trimmed().isEmpty()) << "the shell was left running";
}

// A hub that crashes is reported, and the next start launches a new one.
TEST_F(HubProcessTest, CrashedHubIsReportedAndStartedAgain) {
    useHub("plain.js");
    rec.attach(hub);
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::running); }));
    const pid_t first = rec.states.last().info.pairCode.toInt();
    // Needed before the kill below: with a pid of 0 it would strike the test's own process group.
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::failed); }));
    // Only the beginning is compared, since the hub's output may follow it.
    EXPECT_TRUE(rec.states.last().message.startsWith("The local server stopped unexpectedly."));
    // No stop() is needed after a crash; a failed supervisor can be started directly.
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.count(Kind::running) == 2; }));
    EXPECT_NE(rec.states.last().info.pairCode.toInt(), first);
    EXPECT_EQ(rec.kinds(), (QList<Kind>{Kind::starting, Kind::running, Kind::failed, Kind::starting, Kind::running}));
}

// stop() right after start(), while the start still waits for the secret
// store: no hub is launched, and the start ends with `stopped`.
TEST_F(HubProcessTest, StopWhileTheStartWaitsLaunchesNothing) {
    useHub("env_dump.js");
    const QString out = gTemp + "/env-never.json";
    // A file left from earlier would look like a launched hub.
    QFile::remove(out);
    qputenv("SERVICES_ENV_OUT", out.toLocal8Bit());
    rec.attach(hub);
    hub.start();
    // Nothing runs between the two calls, so the start is still pending when it is cancelled.
    hub.stop();
    settle(1500);
    EXPECT_EQ(rec.kinds(), (QList<Kind>{Kind::starting, Kind::stopped}));
    EXPECT_FALSE(QFile::exists(out)) << "a hub was launched";
    // Shows that a cancelled start leaves the supervisor usable. It also proves that the script
    // does write the file, so its absence above means something.
    hub.start();
    ASSERT_TRUE(waitFor([&] { return rec.has(Kind::running); }));
    EXPECT_TRUE(QFile::exists(out));
    qunsetenv("SERVICES_ENV_OUT");
}

TEST_F(HubProcessTest, ReleasingTheSupervisorLeavesTheHubRunning) {
    useHub("plain.js");
    pid_t pid = 0;
    {
        // The inner block destroys the supervisor without a call to stop().
        HubProcess other{"fast", "en_US", false};
        Recorder r;
        r.attach(other);
        other.start();
        ASSERT_TRUE(waitFor([&] { return r.has(Kind::running); }));
        pid = r.states.last().info.pairCode.toInt();
    }
    settle(300);
    EXPECT_TRUE(alive(pid));
    // With the supervisor gone, nothing else would end this hub, so the test does it.
    kill(pid, SIGKILL);
    EXPECT_TRUE(waitFor([&] { return !alive(pid); }));
}

#ifdef HUBPROCESS_WITHOUT_PIDFD
// As on kernels or in sandboxes without pidfd_open: the call fails with
// ENOSYS for this process and everything it starts.
bool denyPidfdOpen() {
    // Loads the system call number and compares it with pidfd_open. On a match the jump offset 0
    // goes on to the next line, which returns ENOSYS; otherwise offset 1 skips that line and the
    // call is allowed.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after giving up the chance to gain new
    // privileges.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
    // Makes the call once to confirm that the filter works; otherwise the tests would quietly run
    // with pidfd_open available.
    return syscall(SYS_pidfd_open, getpid(), 0) < 0 && errno == ENOSYS;
}
#endif

int main(int argc, char** argv) {
#ifdef HUBPROCESS_WITHOUT_PIDFD
    // A filter cannot be removed and passes to child processes, so installing it first covers the
    // hubs as well.
    if (!denyPidfdOpen()) {
        fprintf(stderr, "could not take pidfd_open away\n");
        return 1;
    }
#endif
    // Before anything asks for a path: a private root and support folder.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // D-Bus can look for or launch a session bus through the X display when no address is set, so
    // the display goes too.
    qunsetenv("DISPLAY");
    // Lives until main returns, so the folder is there for all tests and is removed after them.
    QTemporaryDir temp;
    gTemp = QFileInfo(temp.path()).canonicalFilePath();
    gRoot = gTemp + "/root";
    QDir().mkpath(gRoot + "/hub");
    QDir().mkpath(gRoot + "/vocabulary");
    // These copies are the source from which a start seeds the vocabulary in the support folder.
    for (const char* name : {"default.txt", "corrections.txt", "prompt-terms.txt", "answer-style.txt"})
        QFile::copy(QStringLiteral(SERVICES_VOCAB_DIR "/") + name, gRoot + "/vocabulary/" + name);
    // The file marks the folder as the resource root; its content does not matter until useHub
    // replaces it.
    writeFile(gRoot + "/hub/server.js", "");
    // Together with HOME this keeps the support folder inside the private folder and away from the
    // user's own data.
    qputenv("XDG_DATA_HOME", (gTemp + "/data").toLocal8Bit());
    qputenv("HOME", gTemp.toLocal8Bit());
    QDir::setCurrent(gRoot);

    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Without this check, a different root would make the tests start the hub of another folder
    // while they swap scripts in this one.
    if (Resources::root() != gRoot) {
        fprintf(stderr, "resource root is %s, expected %s\n", qPrintable(Resources::root()), qPrintable(gRoot));
        return 1;
    }
    return RUN_ALL_TESTS();
}
