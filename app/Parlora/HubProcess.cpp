#include "HubProcess.h"

#include "APIKeyStore.h"
#include "AppUpdate.h"
#include "JsonFields.h"
#include "Resources.h"
#include "VaultKeyStore.h"
#include "../platform/AppBundle.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QRegularExpression>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

const QString kReadyPrefix = QStringLiteral("TOLVAN_READY ");
constexpr int kMaxLog = 200;

int pidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Whether the child has ended, without waiting and without reaping it.
bool hasExited(int endFd, pid_t pid) {
    if (endFd >= 0) {
        pollfd p{endFd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 || info.si_pid != 0;
}

// Reaps the child, through its pidfd when it has one; gives its wait status
// information.
siginfo_t reap(int pidfd, pid_t pid) {
    siginfo_t info{};
    const idtype_t type = pidfd >= 0 ? static_cast<idtype_t>(P_PIDFD) : P_PID;
    const id_t id = pidfd >= 0 ? static_cast<id_t>(pidfd) : static_cast<id_t>(pid);
    while (waitid(type, id, &info, WEXITED) < 0 && errno == EINTR) {
    }
    return info;
}

// Where no pidfd can be had (older kernels, some sandboxes): a pipe whose
// read end becomes readable once the child has ended. A thread waits for
// the end without reaping the child, then closes the write end; the child
// is reaped where a pidfd child would be.
int watchEndWithoutPidfd(pid_t pid) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const int writeEnd = fds[1];
    std::thread([pid, writeEnd] {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        ::close(writeEnd);
    }).detach();
    return fds[0];
}

bool isExecutableFile(const QString& path) {
    const QFileInfo fi(path);
    return fi.isFile() && access(QFile::encodeName(path).constData(), X_OK) == 0;
}

QString trimBlanks(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
    return s.mid(b, e - b);
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A notifier may be dropped from inside its own signal: disable it now and
// delete it once control is back in the event loop.
void dispose(std::unique_ptr<QSocketNotifier>& n) {
    if (!n) return;
    n->setEnabled(false);
    n.release()->deleteLater();
}

}  // namespace

// ---------------------------------------------------------------------------

struct HubProcess::Impl {
    // Reads one of the hub's output pipes on the main thread's event loop.
    struct Watcher {
        int fd = -1;
        bool isStdout = false;
        // Output of a hub that was stopped: still logged until its pipe
        // ends, through a line buffer of its own, but never a state.
        bool retired = false;
        QString retiredBuffer;
        std::unique_ptr<QSocketNotifier> notifier;
        ~Watcher() {
            dispose(notifier);
            closeFd(fd);
        }
    };

    struct Child {
        pid_t pid = -1;
        int pidfd = -1;
        // Readable once the child has ended: the pidfd, or the pipe of the
        // fallback watch.
        int endFd = -1;
        std::unique_ptr<QSocketNotifier> endHandler;
        Watcher* out = nullptr;
        Watcher* err = nullptr;
    };

    // Queued deliveries and delayed work are bound to this object, so they
    // are dropped once the HubProcess is gone.
    QObject context;

    // All pipe and end handling runs on the main thread's event loop, the
    // same thread as start() and stop(), so these are touched one at a time.
    QStringList log;
    std::optional<Child> process;
    int parentWatchPipe = -1;
    QString stdoutBuffer;
    std::vector<std::unique_ptr<Watcher>> watchers;
    // A start asked the secret store for the vault key and waits for it.
    bool waitingForVaultKey = false;
    int startGeneration = 0;

    HubProcess* owner = nullptr;

    void emitState(const State& s) {
        QMetaObject::invokeMethod(&context, [o = owner, s] {
            if (o->onState) o->onState(s);
        }, Qt::QueuedConnection);
    }

    void logText(const QString& text) {
        for (const QString& piece : text.split(u'\n')) {
            if (trimBlanks(piece).isEmpty()) continue;
            log.append(piece);
            if (owner->verbose) {
                const QByteArray line = "[hub] " + piece.toUtf8() + "\n";
                fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
                fflush(stderr);
            }
        }
        while (log.size() > kMaxLog) log.removeFirst();
    }

    // The account URL's fragment is the account API's token: it stays out
    // of the log and of the --verbose copy.
    static QString withoutAccountToken(QString line) {
        static const QRegularExpression fragment(QStringLiteral(R"(("accountURL"\s*:\s*"[^"#]*#)[^"]*)"));
        return line.replace(fragment, QStringLiteral("\\1\u2026"));
    }

    void stdoutText(const QString& chunk) {
        stdoutBuffer += chunk;
        QStringList pieces = stdoutBuffer.split(u'\n');
        stdoutBuffer = pieces.takeLast();
        for (const QString& line : pieces) {
            if (!line.startsWith(kReadyPrefix)) {
                logText(line);
                continue;
            }
            logText(withoutAccountToken(line));
            const auto doc = QJsonDocument::fromJson(line.mid(kReadyPrefix.size()).toUtf8());
            if (doc.isObject()) emitState(State::running(Info::fromJson(doc.object())));
        }
    }

    // One read of what the pipe holds; false at end of file or error.
    bool readOnce(Watcher* w) {
        char buf[65536];
        const ssize_t n = ::read(w->fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        const QString text = QString::fromUtf8(buf, n);
        if (!w->isStdout) {
            logText(text);
        } else if (!w->retired) {
            stdoutText(text);
        } else {
            w->retiredBuffer += text;
            QStringList lines = w->retiredBuffer.split(u'\n');
            w->retiredBuffer = lines.takeLast();
            for (const QString& line : lines) logText(line);
        }
        return true;
    }

    void dropWatcher(Watcher* w) {
        if (!w) return;
        if (process) {
            if (process->out == w) process->out = nullptr;
            if (process->err == w) process->err = nullptr;
        }
        std::erase_if(watchers, [w](const auto& p) { return p.get() == w; });
    }

    Watcher* watch(int fd, bool isStdout) {
        auto w = std::make_unique<Watcher>();
        w->fd = fd;
        w->isStdout = isStdout;
        w->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        Watcher* raw = w.get();
        QObject::connect(w->notifier.get(), &QSocketNotifier::activated, &context, [this, raw] {
            if (!readOnce(raw)) dropWatcher(raw);
        });
        watchers.push_back(std::move(w));
        return raw;
    }

    // Reads everything the pipe already holds without waiting for more.
    void drain(Watcher* w) {
        if (!w) return;
        pollfd p{w->fd, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            if (!readOnce(w)) break;
        }
    }

    void childEnded() {
        if (!process) return;
        Child child = std::move(*process);
        process.reset();
        dispose(child.endHandler);
        // Output written just before the end belongs to the report.
        drain(child.out);
        drain(child.err);
        dropWatcher(child.out);
        dropWatcher(child.err);
        const siginfo_t info = reap(child.pidfd, child.pid);
        if (child.endFd != child.pidfd) closeFd(child.endFd);
        closeFd(child.pidfd);
        if (info.si_code == CLD_EXITED && info.si_status == 0) {
            emitState(State::stopped());
            return;
        }
        const QStringList tail = log.mid(std::max<qsizetype>(0, log.size() - 6));
        emitState(State::failed(QStringLiteral("The local server stopped unexpectedly.\n\n") + tail.join(u'\n')));
    }
};

// ---------------------------------------------------------------------------

HubProcess::Info HubProcess::Info::fromJson(const QJsonObject& json) {
    Info info;
    info.pairCode = JsonFields::text(json, "pairCode").value_or(info.pairCode);
    info.lanIP = JsonFields::text(json, "lanIP").value_or(info.lanIP);
    info.recorderURL = JsonFields::text(json, "recorderURL").value_or(info.recorderURL);
    info.viewerURL = JsonFields::text(json, "viewerURL").value_or(info.viewerURL);
    const QJsonValue port = json.value(QLatin1String("localPort"));
    if (port.isDouble()) {
        const double v = port.toDouble();
        if (v == static_cast<double>(static_cast<qint64>(v)) && v >= INT_MIN && v <= INT_MAX)
            info.localPort = static_cast<int>(v);
    }
    info.mode = JsonFields::text(json, "mode").value_or(info.mode);
    info.engine = JsonFields::text(json, "engine").value_or(info.engine);
    info.appMode = JsonFields::text(json, "appMode").value_or(info.appMode);
    const QJsonValue account = json.value(QLatin1String("accountURL"));
    if (account.isString()) info.accountURL = account.toString();
    return info;
}

const QMap<QString, QString>& HubProcess::keyEnv() {
    static const QMap<QString, QString> map = {
        {QStringLiteral("claude"), QStringLiteral("ANTHROPIC_API_KEY")},
        {QStringLiteral("openai"), QStringLiteral("OPENAI_API_KEY")},
        {QStringLiteral("gemini"), QStringLiteral("GEMINI_API_KEY")},
        {QStringLiteral("groq"), QStringLiteral("GROQ_API_KEY")},
        {QStringLiteral("daziv"), QStringLiteral("DAZIV_API_KEY")},
    };
    return map;
}

HubProcess::Tuning& HubProcess::tuning() {
    static Tuning t;
    return t;
}

HubProcess::HubProcess(const QString& mode, const QString& locale, bool verbose)
    : mode(mode), locale(locale), verbose(verbose), d(std::make_unique<Impl>()) {
    d->owner = this;
}

HubProcess::~HubProcess() {
    // The hub keeps running. Its output is still read (and dropped) so it
    // never blocks on a full pipe, and it is reaped when it ends; the
    // liveness pipe stays open for the life of the process.
    std::vector<int> fds;
    for (auto& w : d->watchers) {
        dispose(w->notifier);
        fds.push_back(w->fd);
        w->fd = -1;
    }
    int pidfd = -1;
    pid_t pid = -1;
    if (d->process) {
        dispose(d->process->endHandler);
        pidfd = d->process->pidfd;
        pid = d->process->pid;
        if (d->process->endFd != pidfd) closeFd(d->process->endFd);
    }
    if (fds.empty() && pid < 0) return;
    std::thread([fds, pidfd, pid] {
        std::vector<pollfd> polls;
        for (int fd : fds) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            polls.push_back({fd, POLLIN, 0});
        }
        char buf[65536];
        size_t open = polls.size();
        while (open > 0) {
            if (poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) break;
            for (auto& p : polls) {
                if (p.fd < 0 || !p.revents) continue;
                if (::read(p.fd, buf, sizeof buf) <= 0) {
                    ::close(p.fd);
                    p.fd = -1;
                    --open;
                }
            }
        }
        if (pid > 0) reap(pidfd, pid);
        if (pidfd >= 0) ::close(pidfd);
    }).detach();
}

QStringList HubProcess::log() const {
    return d->log;
}

std::optional<QString> HubProcess::findNode() {
    if (const auto res = AppBundle::resourcesDir()) {
        const QString bundled = *res + QStringLiteral("/node/bin/node");
        if (isExecutableFile(bundled)) return bundled;
    }
    static const QStringList wellKnown = {
        QStringLiteral("/usr/local/bin/node"),
        QStringLiteral("/usr/bin/node"),
        QStringLiteral("/opt/local/bin/node"),
    };
    for (const QString& p : tuning().nodePaths.value_or(wellKnown))
        if (isExecutableFile(p)) return p;

    // Node installed through a version manager is only on the login
    // shell's PATH.
    QString shell = qEnvironmentVariable("SHELL");
    if (shell.isEmpty()) shell = QStringLiteral("/bin/sh");
    QProcess sh;
    sh.setProgram(shell);
    sh.setArguments({QStringLiteral("-lc"), QStringLiteral("command -v node")});
    sh.setStandardInputFile(QProcess::nullDevice());
    sh.setStandardErrorFile(QProcess::nullDevice());
    sh.start();
    if (!sh.waitForStarted()) return std::nullopt;
    sh.closeWriteChannel();
    // A login shell can hang on its start files: give it a few seconds.
    if (!sh.waitForFinished(static_cast<int>(tuning().shellLookupTimeout.count()))) {
        sh.kill();
        sh.waitForFinished(1000);
        std::fprintf(stderr, "[Parlora] the login shell %s gave no answer to \"command -v node\" within %lld ms; "
                             "going on without it\n",
                     qPrintable(shell), static_cast<long long>(tuning().shellLookupTimeout.count()));
        std::fflush(stderr);
        return std::nullopt;
    }
    const QByteArray out = sh.readAllStandardOutput();
    const QString found = QString::fromUtf8(out).trimmed();
    if (!found.isEmpty() && isExecutableFile(found)) return found;
    return std::nullopt;
}

QStringList HubProcess::buildEnvironment(const std::optional<QString>& vaultKey) const {
    static const char* const dropped[] = {"PARLORA_", "TOLVAN_", "NODE_", "DYLD_", "ELECTRON_"};
    QStringList env;
    for (char** e = environ; e && *e; ++e) {
        const QString entry = QString::fromLocal8Bit(*e);
        const QString name = entry.section(u'=', 0, 0);
        bool drop = false;
        for (const char* prefix : dropped) drop = drop || name.startsWith(QLatin1String(prefix));
        for (const QString& keyVar : keyEnv()) drop = drop || name == keyVar;
        if (!drop) env.append(entry);
    }

    const QString root = Resources::root();
    const QString support = Resources::supportDir();
    auto set = [&env](const QString& name, const QString& value) { env.append(name + u'=' + value); };
    set(QStringLiteral("TOLVAN_WEB_DIR"), root + QStringLiteral("/web"));
    set(QStringLiteral("TOLVAN_CERT_DIR"), support + QStringLiteral("/certs"));
    set(QStringLiteral("TOLVAN_VOCAB_DIR"), support + QStringLiteral("/vocabulary"));
    set(QStringLiteral("TOLVAN_DATA_DIR"), support);
    if (AppUpdate::available())
        set(QStringLiteral("TOLVAN_UPDATES"), QStringLiteral("1"));
    set(QStringLiteral("TOLVAN_ASR_BIN"), Resources::asrBinary());
    set(QStringLiteral("TOLVAN_WHISPER_BIN"), Resources::whisperBinary());
    set(QStringLiteral("TOLVAN_MODELS_DIR"), root + QStringLiteral("/models"));
    set(QStringLiteral("TOLVAN_MODE"), mode);
    set(QStringLiteral("TOLVAN_LOCALE"), locale);
    set(QStringLiteral("TOLVAN_QUIET"), QStringLiteral("1"));
    set(QStringLiteral("TOLVAN_PARENT_WATCH"), QStringLiteral("1"));
    set(QStringLiteral("PARLORA_EDITION"), QStringLiteral("customer"));
    if (vaultKey) set(QStringLiteral("PARLORA_VAULT_KEY"), *vaultKey);
    for (auto it = keyEnv().cbegin(); it != keyEnv().cend(); ++it) {
        const auto key = apiKeys.constFind(it.key());
        if (key != apiKeys.cend()) set(it.value(), *key);
    }
    return env;
}

void HubProcess::start() {
    if (d->process) {
        if (!hasExited(d->process->endFd, d->process->pid)) return;
        // Ended, and its end not yet handled: report it before starting anew.
        d->childEnded();
    }
    if (d->waitingForVaultKey) return;

    Resources::seedVocabularyIfNeeded();
    d->emitState(State::starting());
    d->stdoutBuffer.clear();
    d->log.clear();

    const auto node = findNode();
    if (!node) {
        d->emitState(State::failed(QStringLiteral(
            "Node.js was not found.\n\nParlora needs Node to run its local server.\n"
            "Install it with:  sudo apt install nodejs")));
        return;
    }
    const QString script = Resources::root() + QStringLiteral("/hub/server.js");
    if (!QFileInfo(script).isFile()) {
        d->emitState(State::failed(QStringLiteral("Hub script missing at ") + script));
        return;
    }

    // The secret store may take long to answer (a locked keyring's prompt,
    // a service still starting): ask it off the main thread, and launch
    // once it has answered, unless stop() came first.
    d->waitingForVaultKey = true;
    const int generation = ++d->startGeneration;
    VaultKeyStore::loadOrCreate(&d->context, [this, generation, node = *node, script](std::optional<QString> vault) {
        if (generation != d->startGeneration || !d->waitingForVaultKey) return;
        d->waitingForVaultKey = false;
        launch(node, script, vault);
    });
}

void HubProcess::launch(const QString& node, const QString& script, const std::optional<QString>& vaultKey) {
    const QStringList envList = buildEnvironment(vaultKey);
    std::vector<QByteArray> envBytes;
    envBytes.reserve(static_cast<size_t>(envList.size()));
    for (const QString& e : envList) envBytes.push_back(e.toLocal8Bit());
    std::vector<char*> envp;
    for (auto& e : envBytes) envp.push_back(e.data());
    envp.push_back(nullptr);

    QByteArray nodePath = QFile::encodeName(node);
    QByteArray scriptPath = QFile::encodeName(script);
    const QByteArray hubDir = QFile::encodeName(QFileInfo(script).absolutePath());
    char* argv[] = {nodePath.data(), scriptPath.data(), nullptr};

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        d->emitState(State::failed(QStringLiteral("Could not launch Node: ") + QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in[0]); ::close(in[1]);
        d->emitState(State::failed(QStringLiteral("Could not launch Node: ") + QString::fromLocal8Bit(strerror(e))));
        return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in[0]); ::close(in[1]); ::close(out[0]); ::close(out[1]);
        d->emitState(State::failed(QStringLiteral("Could not launch Node: ") + QString::fromLocal8Bit(strerror(e))));
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, hubDir.constData());

    // The app ignores or handles termination signals itself; the hub must
    // start with the default actions and nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, nodePath.constData(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]); ::close(out[0]); ::close(err[0]);
        d->emitState(State::failed(QStringLiteral("Could not launch Node: ") + QString::fromLocal8Bit(strerror(rc))));
        return;
    }

    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    fcntl(err[0], F_SETFL, fcntl(err[0], F_GETFL) | O_NONBLOCK);
    closeFd(d->parentWatchPipe);
    d->parentWatchPipe = in[1];

    Impl::Child child;
    child.pid = pid;
    child.pidfd = pidfdOpen(pid);
    child.endFd = child.pidfd >= 0 ? child.pidfd : watchEndWithoutPidfd(pid);
    child.out = d->watch(out[0], true);
    child.err = d->watch(err[0], false);
    if (child.endFd >= 0) {
        child.endHandler = std::make_unique<QSocketNotifier>(child.endFd, QSocketNotifier::Read);
        QObject::connect(child.endHandler.get(), &QSocketNotifier::activated, &d->context,
                         [impl = d.get()] { impl->childEnded(); });
    }
    d->process = std::move(child);
}

void HubProcess::stop() {
    // A start still waiting for the vault key launches nothing; it ends as
    // a launched hub would, with `stopped`.
    if (d->waitingForVaultKey) {
        d->waitingForVaultKey = false;
        d->emitState(State::stopped());
        return;
    }
    if (!d->process) return;
    Impl::Child child = std::move(*d->process);
    d->process.reset();
    dispose(child.endHandler);
    if (child.endFd != child.pidfd) closeFd(child.endFd);
    if (child.out) child.out->retired = true;
    if (child.err) child.err->retired = true;
    closeFd(d->parentWatchPipe);

    const int pidfd = child.pidfd;
    if (pidfd >= 0) pidfdSignal(pidfd, SIGTERM);
    else kill(child.pid, SIGTERM);

    // Escalate if the hub has not ended after the delay, then reap it.
    const int delayMs = static_cast<int>(tuning().killDelay.count());
    const pid_t pid = child.pid;
    std::thread([pidfd, pid, delayMs] {
        if (pidfd < 0) {
            int status = 0;
            for (int waited = 0; waited < delayMs; waited += 50) {
                if (waitpid(pid, &status, WNOHANG) == pid) return;
                usleep(50 * 1000);
            }
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        pollfd p{pidfd, POLLIN, 0};
        int r;
        while ((r = poll(&p, 1, delayMs)) < 0 && errno == EINTR) {
        }
        if (r == 0) pidfdSignal(pidfd, SIGKILL);
        reap(pidfd, pid);
        ::close(pidfd);
    }).detach();

    d->emitState(State::stopped());
}

void HubProcess::restart() {
    stop();
    QTimer::singleShot(tuning().restartDelay, &d->context, [this] { start(); });
}
