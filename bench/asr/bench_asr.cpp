// Real-time factor of the speech engines on the same recording.
//
//   bench_asr <speech.raw> <tolvan-asr> [<tolvan-whisper> <model> [<vad model>]]
//
// Each engine gets the whole recording on standard input as fast as it
// takes it. Start-up (until the ready line) and processing (ready line to
// exit) are timed apart; the real-time factor is processing time over the
// recording's length. Missing whisper files are reported and skipped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Measurement {
    std::string engine, mode;
    bool ran = false;
    int status = -1;
    double startup = 0, processing = 0;
    int finals = 0, partials = 0;
};

Measurement measure(const std::string& engine, const std::string& mode,
                    std::vector<std::string> argv, const std::string& audio) {
    Measurement m{engine, mode};
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return m;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const auto t0 = Clock::now();
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return m;
    }
    std::thread writer([&] {
        size_t pos = 0;
        while (pos < audio.size()) {
            ssize_t n = write(in[1], audio.data() + pos, std::min<size_t>(65536, audio.size() - pos));
            if (n <= 0) break;
            pos += static_cast<size_t>(n);
        }
        close(in[1]);
    });
    std::string pending;
    Clock::time_point ready = t0;
    bool sawReady = false;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!sawReady && line.find("\"ready\"") != std::string::npos) {
                sawReady = true;
                ready = Clock::now();
            }
            if (line.find("\"final\"") != std::string::npos) ++m.finals;
            if (line.find("\"partial\"") != std::string::npos) ++m.partials;
        }
    }
    writer.join();
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto t1 = Clock::now();
    m.ran = sawReady;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.startup = std::chrono::duration<double>(ready - t0).count();
    m.processing = std::chrono::duration<double>(t1 - ready).count();
    return m;
}

bool isFile(const std::string& p) { return std::filesystem::is_regular_file(p); }

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s <speech.raw> <tolvan-asr> [<tolvan-whisper> <model> [<vad model>]]\n",
                     argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::string audio((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const double seconds = audio.size() / 32000.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "no audio in %s\n", argv[1]);
        return 1;
    }

    std::vector<Measurement> rows;
    const std::string asr = argv[2];
    if (isFile(asr)) {
        for (const char* mode : {"accurate", "fast", "dictation"})
            rows.push_back(measure("tolvan-asr", mode, {asr, "--mode", mode}, audio));
    } else {
        std::printf("tolvan-asr not found at %s\n", asr.c_str());
    }
    if (argc >= 5) {
        const std::string whisper = argv[3], model = argv[4];
        const std::string vad = argc >= 6 ? argv[5] : "";
        if (!isFile(whisper) || !isFile(model)) {
            std::printf("tolvan-whisper or its model missing (%s, %s): skipped\n", whisper.c_str(),
                        model.c_str());
        } else {
            for (const char* mode : {"fast", "accurate"}) {
                std::vector<std::string> args{whisper, "--model", model, "--mode", mode};
                if (!vad.empty() && isFile(vad)) args.insert(args.end(), {"--vad-model", vad});
                rows.push_back(measure("tolvan-whisper", mode, args, audio));
            }
        }
    }

    std::printf("\n%.1f s of espeak-ng speech, written as fast as each engine takes it\n\n", seconds);
    std::printf("%-16s %-10s %10s %13s %8s %7s %9s\n", "engine", "mode", "start-up s",
                "processing s", "RTF", "finals", "partials");
    for (const auto& m : rows) {
        if (!m.ran) {
            std::printf("%-16s %-10s  did not start (status %d)\n", m.engine.c_str(), m.mode.c_str(),
                        m.status);
            continue;
        }
        std::printf("%-16s %-10s %10.2f %13.2f %8.3f %7d %9d\n", m.engine.c_str(), m.mode.c_str(),
                    m.startup, m.processing, m.processing / seconds, m.finals, m.partials);
    }
    return 0;
}
