// The on-device speech analyzer the engine drives: transcriber modules,
// locale inventory, model installation, the analyzer with its input queue
// and contextual vocabulary, and the module's result sequence.
#pragma once

#include "audio.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace speech {

// A failure reported by the analyzer layer; what() is its description.
struct SpeechError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The locale's speech model is missing or cannot be loaded: nothing can be
// analysed, whatever else is set.
struct ModelUnavailable : SpeechError {
    using SpeechError::SpeechError;
};

// The speech library ends the process on some damaged model files. While a
// model loads, such an end first calls `handler` with a description on the
// loading thread, and the process then ends with status 1.
void setDamagedModelHandler(void (*handler)(const std::string& description));

// A locale made from its identifier text ("en_US" or "en-US").
struct Locale {
    std::string identifier;

    // The identifier as it was given (en_US).
    std::string plainIdentifier() const;
    // The BCP-47 language tag (en-US).
    std::string bcp47Identifier() const;
};

enum class ModuleKind { speechTranscriber, dictationTranscriber };

struct TranscriberOptions {
    ModuleKind kind = ModuleKind::speechTranscriber;
    Locale locale;
    // transcription options
    bool punctuation = false;
    // reporting options
    bool volatileResults = false;
    bool fastResults = false;
    bool frequentFinalization = false;
    // result attribute options
    bool audioTimeRange = false;
};

// A span on the timeline of the audio given to the analyzer, in seconds.
struct TimeRange {
    double start = 0.0;
    double duration = 0.0;
    bool valid = false;

    bool isEmpty() const { return !(duration > 0.0); }
    double end() const { return start + duration; }
};

struct Result {
    std::string text;
    bool isFinal = false;
    TimeRange range;
};

// The results a module delivers, in order. next() blocks until a result is
// there, gives none once the sequence has ended, and throws SpeechError if
// the sequence failed (after every result delivered before the failure).
class ResultSequence {
public:
    std::optional<Result> next();

    void deliver(Result result);
    void finish();
    void fail(const std::string& description);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Result> items_;
    bool finished_ = false;
    std::optional<std::string> failure_;
};

class Module {
public:
    explicit Module(TranscriberOptions options)
        : options_(std::move(options)), results_(std::make_shared<ResultSequence>()) {}
    const TranscriberOptions& options() const { return options_; }
    ResultSequence& results() { return *results_; }
    std::shared_ptr<ResultSequence> resultSequence() const { return results_; }

private:
    TranscriberOptions options_;
    std::shared_ptr<ResultSequence> results_;
};

using ModuleList = std::vector<std::shared_ptr<Module>>;

// Locales with a model on disk, and locales a model is known for.
std::vector<Locale> installedLocales(ModuleKind kind);
std::vector<Locale> supportedLocales(ModuleKind kind);

// Installs the speech model of a module list from the local asset folder
// named by TOLVAN_ASR_ASSETS.
class AssetInstallationRequest {
public:
    AssetInstallationRequest(std::string modelName, std::string source);
    // Copies the model into the user's model folder; throws SpeechError.
    void downloadAndInstall();

private:
    std::string modelName_;
    std::string source_;
};

// A request when an asset folder is configured and the modules' model is not
// installed; none otherwise. Throws SpeechError for a locale with no model.
std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(const ModuleList& modules);

// 16 kHz mono 16-bit, the decoder's native input, unless overridden.
std::optional<audio::AudioFormat> bestAvailableAudioFormat(const ModuleList& modules);
// Test seam: makes bestAvailableAudioFormat give `format` (none restores it).
void overrideBestAudioFormat(std::optional<audio::AudioFormat> format);

// Decoder settings: the standard ones, or those of the first release, which
// benchmarks run beside them. Takes effect for analyzers made afterwards.
enum class DecoderProfile { standard, previous };
void useDecoderProfile(DecoderProfile profile);

struct AnalyzerInput {
    std::shared_ptr<audio::PcmBuffer> buffer;
};

// Unbounded first-in first-out queue of analyzer input: one producer adds
// and finishes, the analyzer takes.
class InputQueue {
public:
    void yield(AnalyzerInput input);
    void finish();
    // Blocks until an input is there; none once finished and drained.
    std::optional<AnalyzerInput> next();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<AnalyzerInput> items_;
    bool finished_ = false;
};

struct AnalysisContext {
    static constexpr const char* general = "general";
    std::map<std::string, std::vector<std::string>> contextualStrings;
};

class SpeechAnalyzer {
public:
    explicit SpeechAnalyzer(ModuleList modules);
    ~SpeechAnalyzer();
    SpeechAnalyzer(const SpeechAnalyzer&) = delete;
    SpeechAnalyzer& operator=(const SpeechAnalyzer&) = delete;

    // Makes the context's strings recognisable words; throws SpeechError.
    void setContext(const AnalysisContext& context);
    // Starts analysing the queue on a thread of its own; throws SpeechError.
    void start(std::shared_ptr<InputQueue> input);
    // Returns once every input up to the finished end of the queue has been
    // analysed and its results delivered; then the result sequence ends.
    void finalizeAndFinishThroughEndOfInput();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace speech
