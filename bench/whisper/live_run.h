// Running the engine program fed at real time, shared by the live benchmarks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace live_bench {

using bench_clock = std::chrono::steady_clock;

double seconds_between(bench_clock::time_point a, bench_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// One decoder pass read from the child's fd 3, sent as a line of kind, start, end and sample
// count; only kind 'p' marks a partial.
struct Pass {
    bool   partial  = false;
    // Arrives as the child's own clock reading; run_live then subtracts t0, so it shares its
    // origin with the times in LiveRun::lines.
    double start    = 0.0;  // steady clock, seconds
    double duration = 0.0;
    size_t samples  = 0;
};

struct LiveRun {
    // Stays false on each early return, so test it before the other fields; true needs a normal
    // exit with status 0.
    bool                                      ok = false;
    long                                      peak_rss_kb = 0;
    double                                    cpu_seconds = 0.0;  // user + system
    double                                    seconds = 0.0;      // ready line to exit
    bench_clock::time_point                   t0;  // audio time 0 on the steady clock
    std::vector<std::pair<double, std::string>> lines;  // (seconds after t0, line)
    std::vector<Pass>                         passes;
};

// Starts `argv` with the audio on its stdin, paced at real time (or all at
// once without `paced`), with `env` ("NAME=value") added to its environment.
// With `with_passes` the child's fd 3 carries the decoder seam's notes.
LiveRun run_live(const std::vector<std::string> & args, const std::vector<unsigned char> & pcm, bool with_passes,
                 bool paced = true, const std::vector<std::string> & env = {}) {
    LiveRun run;
    int in_pipe[2], out_pipe[2], pass_pipe[2] = {-1, -1};
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return run;
    if (with_passes && pipe(pass_pipe) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        if (with_passes) dup2(pass_pipe[1], 3);
        // Drops the pipe ends inherited through fork. If the child kept a write end of its own
        // stdin pipe, it would never see end of file there.
        for (int fd = 4; fd < 64; ++fd) close(fd);
        // putenv stores the pointer itself, so each string is duplicated.
        for (const auto & e : env) putenv(strdup(e.c_str()));
        std::vector<char *> cargv;
        for (const auto & a : args) cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        // Reached only if execv fails. _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    // With the parent's copies of the child's ends closed, the reads below end when the child
    // exits.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (with_passes) close(pass_pipe[1]);

    // Started before the wait for the ready line, so notes sent early cannot fill the pipe and
    // stall the child.
    std::thread pass_reader;
    std::vector<Pass> passes;
    if (with_passes) {
        pass_reader = std::thread([&] {
            FILE * f = fdopen(pass_pipe[0], "r");
            char kind;
            double a, b;
            size_t n;
            while (fscanf(f, " %c %lf %lf %zu", &kind, &a, &b, &n) == 4) {
                Pass p;
                p.partial = kind == 'p';
                p.start = a;
                p.duration = b - a;
                p.samples = n;
                passes.push_back(p);
            }
            fclose(f);
        });
    }

    FILE * out = fdopen(out_pipe[0], "r");
    char line[65536];
    if (!fgets(line, sizeof(line), out) || !strstr(line, "\"ready\"")) {
        fprintf(stderr, "engine did not start\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (pass_reader.joinable()) pass_reader.join();
        return run;
    }
    // Audio time starts at the ready line, so start-up counts in no line's time.
    run.t0 = bench_clock::now();
    // On its own thread, so that lines are read and timed as they come while audio is still being
    // fed.
    std::thread writer([&] {
        const size_t piece = 3200;  // 0.1 s
        for (size_t k = 0; k * piece < pcm.size(); ++k) {
            // A piece is written once its audio has been "heard".
            if (paced) std::this_thread::sleep_until(run.t0 + std::chrono::milliseconds(100 * (k + 1)));
            const size_t off = k * piece, n = std::min(piece, pcm.size() - off);
            if (write(in_pipe[1], pcm.data() + off, n) != static_cast<ssize_t>(n)) break;
        }
        close(in_pipe[1]);
    });
    while (fgets(line, sizeof(line), out)) {
        run.lines.emplace_back(seconds_between(run.t0, bench_clock::now()), line);
    }
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this one child, where getrusage would add up all children waited
    // for.
    wait4(pid, &status, 0, &ru);
    run.seconds = seconds_between(run.t0, bench_clock::now());
    writer.join();
    fclose(out);
    if (pass_reader.joinable()) pass_reader.join();
    const double epoch_t0 = std::chrono::duration<double>(run.t0.time_since_epoch()).count();
    for (Pass & p : passes) p.start -= epoch_t0;
    run.passes = std::move(passes);
    run.peak_rss_kb = ru.ru_maxrss;
    run.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(pos);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// Leaves `value` alone when `key` is absent; callers put the quotes and the colon into the key.
bool number_after(const std::string & line, const char * key, double & value) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return false;
    value = strtod(line.c_str() + at + strlen(key), nullptr);
    return true;
}

}  // namespace live_bench
