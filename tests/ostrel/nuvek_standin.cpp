// Stand-in for the Neural-Engine dispatch library, used by the encoder hook
// tests. It records every call in the file named by NUVEK_STANDIN_LOG and
// computes its output from its inputs:
//   NUVEK_STANDIN_OUTPUT unset or "echo": output[i] = mel[i % mel count]
//   NUVEK_STANDIN_OUTPUT "const:XXXX":     every output value is the half XXXX (hex bits)
//   NUVEK_STANDIN_OUTPUT "pos":            output[i] = pos[i % pos count]
// NUVEK_STANDIN_FAIL_COMPILE=N makes the N-th compile call of the process
// return 0 (1: the first).
// Built with NUVEK_STANDIN_OMIT_EXECUTE it lacks the execute entry point.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Exports unmangled C functions that imitate compiling and running a program, with a
// heap-allocated Program as the opaque handle. Compile creates the handle, set-input stores values
// in it by port name, execute fills its result buffer, get-output copies that buffer out, and
// release destroys it. A caller must keep to that order, since execute sees only the inputs set so
// far. One mutex guards the process-wide counters and the log file, but a Program has no lock of
// its own, so calls on one handle must not overlap.
#define NUVEK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
int g_next_id = 1;
int g_compiles = 0;

// Inputs keep the order given at compile time, because execute picks its source by position. Sizes
// are in bytes, while values and result hold 16-bit elements.
struct Program {
    int id = 0;
    std::vector<std::string> inputs;
    std::vector<size_t> input_bytes;
    std::string output;
    size_t output_bytes = 0;
    std::map<std::string, std::vector<uint16_t>> values;
    std::vector<uint16_t> result;
};

// Takes g_mutex, which isn't recursive, so callers must have released it first. The file is opened
// and closed for each line, so a line is handed to the system before the call returns.
void log_line(const std::string & line) {
    const char * path = std::getenv("NUVEK_STANDIN_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (FILE * f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Digest of the 2*n bytes in memory order, so a log reader can compare buffers without storing
// them. It is always 16 hex digits, zero-padded; the buffer's 17th byte is the terminator.
std::string hash_of(const uint16_t * v, size_t n) {
    uint64_t h = 1469598103934665603ULL;
    const auto * p = reinterpret_cast<const unsigned char *>(v);
    for (size_t i = 0; i < 2*n; ++i) {
        h = (h ^ p[i]) * 1099511628211ULL;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long) h);
    return buf;
}

// Runs when the library is loaded, before any exported call. log_line is usable this early because
// a std::mutex is constant-initialised.
__attribute__((constructor)) void on_load() { log_line("load"); }
__attribute__((destructor)) void on_unload() { log_line("unload"); }

} // namespace

NUVEK_EXPORT void * nuvek_program_compile(const char * mil_path, const char * cache_path, int flags,
                                          const char ** input_names, const size_t * input_sizes, int n_inputs,
                                          const char ** output_names, const size_t * output_sizes, int n_outputs) {
    // Builds a line such as "compile a b 0 1 x=8 1 y=4 -> 1": paths, flags, then a count and
    // name=bytes pairs for inputs and for outputs, and last the new id.
    std::string line = std::string("compile ") + mil_path + " " + cache_path + " " + std::to_string(flags) +
                       " " + std::to_string(n_inputs);
    for (int i = 0; i < n_inputs; ++i) {
        line += std::string(" ") + input_names[i] + "=" + std::to_string(input_sizes[i]);
    }
    line += " " + std::to_string(n_outputs);
    for (int i = 0; i < n_outputs; ++i) {
        line += std::string(" ") + output_names[i] + "=" + std::to_string(output_sizes[i]);
    }

    int call = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Failed calls are counted too, so N=2 fails the second call only and the third succeeds.
        call = ++g_compiles;
    }
    const char * fail = std::getenv("NUVEK_STANDIN_FAIL_COMPILE");
    // A value of 0 or text that isn't a number never matches, because counting starts at 1. A
    // failed call takes no id, so the next success continues the sequence without a gap.
    if (fail != nullptr && std::atoi(fail) == call) {
        log_line(line + " -> 0");
        return nullptr;
    }

    auto * p = new Program;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        p->id = g_next_id++;
    }
    for (int i = 0; i < n_inputs; ++i) {
        // The name is copied into a std::string, so the caller's arrays need not outlive the call.
        p->inputs.push_back(input_names[i]);
        p->input_bytes.push_back(input_sizes[i]);
    }
    if (n_outputs > 0) {
        p->output = output_names[0];
        p->output_bytes = output_sizes[0];
    }
    log_line(line + " -> " + std::to_string(p->id));
    return p;
}

NUVEK_EXPORT int nuvek_program_set_input_fp16(void * program, const char * port, const uint16_t * values, size_t n) {
    auto * p = static_cast<Program *>(program);
    // Copies the values, so the caller may reuse its buffer. Setting a port again replaces its
    // earlier contents.
    p->values[port].assign(values, values + n);
    log_line("set " + std::to_string(p->id) + " " + port + " " + std::to_string(n) + " " + hash_of(values, n));
    return 0;
}

#ifndef NUVEK_STANDIN_OMIT_EXECUTE
NUVEK_EXPORT int nuvek_program_execute(void * program) {
    auto * p = static_cast<Program *>(program);
    const char * mode = std::getenv("NUVEK_STANDIN_OUTPUT");
    const std::string m = mode ? mode : "echo";

    // Clears the previous run and sizes the result in 16-bit elements: 8 output bytes give 4
    // values.
    p->result.assign(p->output_bytes/2, 0);
    if (m.rfind("const:", 0) == 0) {
        // Parses the hex digits after the six-character prefix, so "const:3c00" fills the result
        // with 0x3c00.
        const auto bits = (uint16_t) std::strtoul(m.c_str() + 6, nullptr, 16);
        for (auto & v : p->result) {
            v = bits;
        }
    } else {
        // "pos" takes the second input declared at compile time, so at least two are needed; any
        // other mode takes the first. A port that was never set gives an empty source and leaves
        // the zeros, and the empty check also prevents a modulo by zero.
        const std::vector<uint16_t> & src = p->values[p->inputs.at(m == "pos" ? 1 : 0)];
        for (size_t i = 0; i < p->result.size() && !src.empty(); ++i) {
            p->result[i] = src[i % src.size()];
        }
    }
    log_line("execute " + std::to_string(p->id));
    return 0;
}
#endif

// Values past the end of the result read as 0, as does everything before the first execute. The
// port name is only logged, and the digest covers exactly the n values handed back.
NUVEK_EXPORT int nuvek_program_get_output_fp16(void * program, const char * port, uint16_t * values, size_t n) {
    auto * p = static_cast<Program *>(program);
    for (size_t i = 0; i < n; ++i) {
        values[i] = i < p->result.size() ? p->result[i] : 0;
    }
    log_line("get " + std::to_string(p->id) + " " + port + " " + std::to_string(n) + " " + hash_of(values, n));
    return 0;
}

NUVEK_EXPORT void nuvek_program_release(void * program) {
    auto * p = static_cast<Program *>(program);
    // The id must be read before the delete; afterwards the handle is invalid for every other
    // call.
    log_line("release " + std::to_string(p->id));
    delete p;
}
