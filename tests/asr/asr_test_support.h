// Helpers for the speech engine tests: running the engine as a child
// process, reading its JSON lines, making speech with espeak-ng and sox.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace asrtest {

using JsonValue = std::variant<std::string, double, bool>;
using JsonObject = std::map<std::string, JsonValue>;

// Parses one flat JSON object (string, number and boolean members).
std::optional<JsonObject> parseObject(const std::string& line);
std::string str(const JsonObject& o, const std::string& key);
std::optional<double> num(const JsonObject& o, const std::string& key);

struct EngineRun {
    std::vector<std::string> out;        // standard output lines
    std::vector<std::string> err;        // standard error lines
    std::vector<size_t> writtenAtLine;   // input bytes written when each out line arrived
    int status = -1;                     // exit status, or -1 when killed by a signal
    std::vector<JsonObject> events() const;
    std::vector<JsonObject> eventsOfType(const std::string& type) const;
};

struct EngineInput {
    std::string bytes;
    // Sizes of the pieces written in turn, repeated until the input is used up;
    // empty: one write.
    std::vector<size_t> pieces;
    // Pause after each piece, in microseconds.
    unsigned pauseMicros = 0;
};

// Runs `program` with `args`; `env` entries ("NAME=value") are added to the
// environment, "NAME=" removes NAME.
EngineRun runEngine(const std::string& program, const std::vector<std::string>& args,
                    const EngineInput& input = {}, const std::vector<std::string>& env = {});

// A fresh private folder below the system temp folder.
std::string makeTempDir();
void removeTree(const std::string& dir);

// 16 kHz mono s16le speech of each sentence, with `gap` seconds of silence
// before, between and after them.
std::string speak(const std::vector<std::string>& sentences, double gap = 1.0,
                  const std::string& voice = "en-us+f2", int wordsPerMinute = 130);
std::string silence(double seconds);

std::vector<std::string> words(const std::string& text);
// Word error rate of `hyp` against `ref` (edit distance over reference length).
double wordErrorRate(const std::vector<std::string>& ref, const std::vector<std::string>& hyp);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace asrtest
