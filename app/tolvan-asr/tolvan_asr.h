// tolvan-asr: speech engine on the on-device analyzer. Reads 16 kHz mono
// 16-bit PCM on standard input, writes JSON event lines on standard output.
#pragma once

#include "analyzer.h"
#include "audio.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

enum class Mode { accurate, fast, dictation };

const char* modeText(Mode mode);
std::optional<Mode> modeFromText(const std::string& text);

struct TolvanError : std::runtime_error {
    enum class Kind { unsupportedLocale, noAudioFormat };
    Kind kind;
    std::string identifier;  // the locale, for unsupportedLocale

    static TolvanError unsupportedLocale(const std::string& identifier);
    static TolvanError noAudioFormat();

private:
    TolvanError(Kind k, std::string id, const std::string& description)
        : std::runtime_error(description), kind(k), identifier(std::move(id)) {}
};

using EventValue = std::variant<std::string, int64_t, double>;
using Event = std::unordered_map<std::string, EventValue>;

// Serialises an event as one compact JSON object; none if it cannot be.
std::optional<std::string> serializeEvent(const Event& event);
// Writes one event line to standard output under the output lock.
void emit(const Event& event);
// Writes "[tolvan-asr] " + text to standard error.
void log(const std::string& text);

struct Pipeline {
    std::shared_ptr<speech::SpeechAnalyzer> analyzer;
    std::thread finisher;
};

struct TolvanASR {
    static std::vector<std::string> vocabulary;

    static int main(int argc, char** argv);
    static std::optional<std::string> argument(const std::string& named);
    static std::vector<std::string> loadVocabulary(const std::optional<std::string>& path);

    static void run(const speech::Locale& locale, Mode mode);
    static void ensureInstalled(const speech::ModuleList& modules, const speech::Locale& locale,
                                const std::vector<speech::Locale>& installed,
                                const std::vector<speech::Locale>& supported);
    static Pipeline startPipeline(const speech::ModuleList& modules, const speech::Locale& locale,
                                  Mode mode);
    static void emitResult(const std::string& text, bool isFinal, const speech::TimeRange& range);

    static void readStdin(const audio::AudioFormat& wireFormat,
                          const audio::AudioFormat& analyzerFormat, audio::Converter* converter,
                          speech::InputQueue& continuation);
    static std::shared_ptr<audio::PcmBuffer> convert(std::shared_ptr<audio::PcmBuffer> input,
                                                     audio::Converter& converter,
                                                     const audio::AudioFormat& analyzerFormat);

    // The whole argument list, program path first (set by main).
    static std::vector<std::string> arguments;
};
