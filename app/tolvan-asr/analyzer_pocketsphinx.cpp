// The speech analyzer on PocketSphinx: models found on disk or installed
// from a local asset folder, an energy endpointer that cuts the stream into
// utterances, provisional hypotheses while an utterance is open and a final
// result with word-accurate times when it closes.
#include "analyzer.h"
#include "model_check.h"
#include "tolvan_asr.h"

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/err.h>

#include <unicode/translit.h>
#include <unicode/uloc.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <unordered_map>
#include <utility>

namespace fs = std::filesystem;

namespace speech {

// ---------------------------------------------------------------- locales

std::string Locale::plainIdentifier() const { return identifier; }

// ICU converts the identifier. On an error, a result that fills the buffer without a terminator,
// or the undetermined tag "und", the fallback swaps underscores for hyphens, so en_US still gives
// en-US.
std::string Locale::bcp47Identifier() const {
    char tag[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = uloc_toLanguageTag(identifier.c_str(), tag, sizeof tag, false, &status);
    if (U_SUCCESS(status) && n > 0 && status != U_STRING_NOT_TERMINATED_WARNING &&
        std::string(tag) != "und")
        return std::string(tag, static_cast<size_t>(n));
    std::string s = identifier;
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

namespace {

struct KnownModel {
    const char* locale;  // plain identifier
    const char* name;    // model folder name
};

// Locales this layer knows a PocketSphinx model for.
constexpr KnownModel kKnownModels[] = {
    {"en_US", "en-us"}, {"en_IN", "en-in"}, {"de_DE", "de-de"}, {"fr_FR", "fr-fr"},
    {"es_ES", "es-es"}, {"it_IT", "it-it"}, {"nl_NL", "nl-nl"}, {"pt_BR", "pt-br"},
    {"ru_RU", "ru-ru"},
};

// The match is exact: en_US is found, en-US is not.
const KnownModel* knownModelFor(const std::string& plain) {
    for (const auto& m : kKnownModels)
        if (plain == m.locale) return &m;
    return nullptr;
}

// What the decoder is given: hmm is a folder, lm and dict are single files.
struct ModelFiles {
    std::string hmm, lm, dict;
};

// A model folder <root>/<name> holds the acoustic model <name>/, a language
// model <name>.lm.bin (or .lm) and a dictionary <name>.dict (or
// cmudict-<name>.dict).
std::optional<ModelFiles> locateModel(const fs::path& root, const std::string& name) {
    std::error_code ec;
    fs::path dir = root / name;
    fs::path hmm = dir / name;
    // The mdef file stands for the whole acoustic model. Its other files are not looked at here,
    // so damage to them shows only when a decoder loads.
    if (!fs::is_regular_file(hmm / "mdef", ec)) return std::nullopt;
    fs::path lm;
    // The binary form is tried first and wins when both are present.
    for (const char* ext : {".lm.bin", ".lm"})
        if (fs::is_regular_file(dir / (name + ext), ec)) {
            lm = dir / (name + ext);
            break;
        }
    fs::path dict;
    for (const std::string& file : {name + ".dict", "cmudict-" + name + ".dict"})
        if (fs::is_regular_file(dir / file, ec)) {
            dict = dir / file;
            break;
        }
    if (lm.empty() || dict.empty()) return std::nullopt;
    return ModelFiles{hmm.string(), lm.string(), dict.string()};
}

// A folder of our own for the private model store when neither
// XDG_DATA_HOME nor HOME names one: made 0700 under XDG_RUNTIME_DIR, and
// used only when it is a real folder owned by us that nobody else can
// write to. None when there is no such folder.
std::optional<fs::path> runtimeModelsBase() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return std::nullopt;
    // lstat does not follow links, so a symbolic link in place of the folder fails the S_ISDIR
    // test. Modes 0700 and 0755 pass, 0775 does not.
    auto privateFolder = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
               (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    const fs::path base = fs::path(runtime) / "tolvan-asr";
    // The parent is checked before anything is made in it. The result of mkdir is ignored, since
    // the folder may exist already; the check after it decides.
    if (!privateFolder(runtime)) return std::nullopt;
    ::mkdir(base.c_str(), 0700);
    if (!privateFolder(base)) return std::nullopt;
    // The parent is returned because userModelsDir appends tolvan-asr itself.
    return base.parent_path();
}

// The user's model store, or none.
std::optional<fs::path> userModelsDir() {
    // XDG_DATA_HOME wins over HOME, and the runtime folder comes last. With HOME set to /home/me
    // the store is /home/me/.local/share/tolvan-asr/models.
    fs::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        base = data;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = fs::path(home) / ".local" / "share";
    else if (auto runtime = runtimeModelsBase())
        base = *runtime;
    else
        return std::nullopt;
    return base / "tolvan-asr" / "models";
}

const fs::path kSystemModelsDir = "/usr/share/pocketsphinx/model";

std::optional<ModelFiles> installedModel(const std::string& name);

// Whether the copy of model <name> in the user's store may be used: one this
// engine installed is compared with its checksums once per run. A damaged
// copy is removed and, when the system package has the model, installed
// again from there.
bool userCopyUsable(const fs::path& store, const std::string& name) {
    static std::recursive_mutex lock;  // taken again by the installation's own check
    static std::map<std::string, bool> checked;  // model folder -> usable
    std::lock_guard guard(lock);
    const fs::path folder = store / name;
    if (auto it = checked.find(folder.string()); it != checked.end()) return it->second;
    std::string detail;
    const modelcheck::CopyState state = modelcheck::checkCopy(folder, name, detail);
    checked[folder.string()] = state != modelcheck::CopyState::damaged;
    if (state != modelcheck::CopyState::damaged) return true;

    log("installed speech model " + name + " is damaged (" + detail + "), removing it");
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return false;
    checked.erase(folder.string());
    if (!locateModel(kSystemModelsDir, name)) return false;
    try {
        AssetInstallationRequest(name, kSystemModelsDir.string()).downloadAndInstall();
        log("reinstalled speech model " + name + " from " + kSystemModelsDir.string());
    } catch (const SpeechError& error) {
        log(error.what());
    }
    // The installation checked the new copy through installedModel.
    return checked[folder.string()] && locateModel(store, name).has_value();
}

std::optional<ModelFiles> installedModel(const std::string& name) {
    if (auto user = userModelsDir())
        if (auto m = locateModel(*user, name); m && userCopyUsable(*user, name)) return m;
    return locateModel(kSystemModelsDir, name);
}

// Returning a reference lets the setter and the getter share the one stored value.
std::optional<audio::AudioFormat>& formatOverride() {
    static std::optional<audio::AudioFormat> f;
    return f;
}

}  // namespace

// The module kind makes no difference, as both kinds use the same models. Each call looks at the
// disk again, so a model installed in the meantime shows up.
std::vector<Locale> installedLocales(ModuleKind) {
    std::vector<Locale> out;
    for (const auto& m : kKnownModels)
        if (installedModel(m.name)) out.push_back(Locale{m.locale});
    return out;
}

std::vector<Locale> supportedLocales(ModuleKind) {
    std::vector<Locale> out;
    for (const auto& m : kKnownModels) out.push_back(Locale{m.locale});
    return out;
}

// ------------------------------------------------------- asset installation

AssetInstallationRequest::AssetInstallationRequest(std::string modelName, std::string source)
    : modelName_(std::move(modelName)), source_(std::move(source)) {}

void AssetInstallationRequest::downloadAndInstall() {
    fs::path source(source_);
    if (!locateModel(source, modelName_))
        throw SpeechError("speech model " + modelName_ + " not found in asset folder " + source_);
    std::error_code ec;
    std::optional<fs::path> user = userModelsDir();
    if (!user)
        throw SpeechError("no private folder for speech models: set HOME, XDG_DATA_HOME or XDG_RUNTIME_DIR");
    fs::path target = *user;
    fs::create_directories(target, ec);
    if (ec) throw SpeechError("cannot create " + target.string() + ": " + ec.message());
    // Copy under a temporary name, then move into place in one step.
    fs::path partial = target / ("." + modelName_ + ".partial-" + std::to_string(::getpid()));
    fs::remove_all(partial, ec);
    fs::copy(source / modelName_, partial, fs::copy_options::recursive, ec);
    std::string listError;
    if (!ec && !modelcheck::writeChecksums(partial, modelName_, listError)) {
        fs::remove_all(partial, ec);
        throw SpeechError("installing speech model " + modelName_ + " failed: " + listError);
    }
    if (!ec) {
        fs::path final = target / modelName_;
        fs::remove_all(final, ec);
        fs::rename(partial, final, ec);
    }
    if (ec) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw SpeechError("installing speech model " + modelName_ + " failed: " + ec.message());
    }
    if (!installedModel(modelName_))
        throw SpeechError("installed speech model " + modelName_ + " is incomplete");
}

// The first module alone decides the locale. Null has two meanings: the model is installed
// already, or no asset folder is configured. Callers that need to tell them apart have to look at
// installedLocales.
std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(const ModuleList& modules) {
    if (modules.empty()) throw SpeechError("no module given");
    const std::string plain = modules.front()->options().locale.plainIdentifier();
    const KnownModel* model = knownModelFor(plain);
    if (!model) throw SpeechError("no speech model is known for locale " + plain);
    if (installedModel(model->name)) return nullptr;
    const char* assets = std::getenv("TOLVAN_ASR_ASSETS");
    if (!assets || !*assets) return nullptr;
    return std::make_unique<AssetInstallationRequest>(model->name, assets);
}

std::optional<audio::AudioFormat> bestAvailableAudioFormat(const ModuleList& modules) {
    if (modules.empty()) return std::nullopt;
    // The override comes after the test for an empty list, so it does not give a format where
    // there is no module.
    if (formatOverride()) return formatOverride();
    return audio::makeFormat(audio::SampleType::int16, 16000.0, 1, true);
}

void overrideBestAudioFormat(std::optional<audio::AudioFormat> format) {
    formatOverride() = format;
}

// ------------------------------------------------------------ queues

std::optional<Result> ResultSequence::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !items_.empty() || finished_; });
    // Queued items go first even after finish() or fail(), so a reader drains the queue before it
    // sees the end or the error.
    if (!items_.empty()) {
        Result r = std::move(items_.front());
        items_.pop_front();
        return r;
    }
    if (failure_) {
        std::string what = *failure_;
        failure_.reset();  // reported once; afterwards the sequence has ended
        throw SpeechError(what);
    }
    return std::nullopt;
}

// Results that come after finish() or fail() are dropped, so nothing can follow the end.
void ResultSequence::deliver(Result result) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    items_.push_back(std::move(result));
    changed_.notify_all();
}

void ResultSequence::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

// Sets finished_ as well, which wakes the reader and lets the first failure, or an earlier
// finish(), win over later ones.
void ResultSequence::fail(const std::string& description) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    failure_ = description;
    finished_ = true;
    changed_.notify_all();
}

// Input after finish() is dropped. One waiter is woken per input, since one input satisfies one
// next().
void InputQueue::yield(AnalyzerInput input) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    items_.push_back(std::move(input));
    changed_.notify_one();
}

void InputQueue::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

std::optional<AnalyzerInput> InputQueue::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !items_.empty() || finished_; });
    // The wait ends with an empty queue only after finish(), so an empty answer is what stops the
    // analysis loop.
    if (items_.empty()) return std::nullopt;
    AnalyzerInput in = std::move(items_.front());
    items_.pop_front();
    return in;
}

// ------------------------------------------------------------ decoder

namespace {

// Search settings of one decoder.
struct Search {
    // Beams are relative probabilities, kept as text because they go to the decoder as
    // command-line values. A smaller number prunes less and costs more time. Field order matters:
    // the settings functions below fill this struct by position.
    const char* beam = "1e-48";
    const char* wbeam = "7e-29";
    const char* pbeam = "1e-48";
    bool fwdflat = true;   // second, flat-lexicon pass
    bool bestpath = true;  // lattice rescoring
    // The two caps limit the active HMMs and the word exits per frame; -1 means no cap.
    int maxhmmpf = 30000;
    int maxwpf = -1;
    int ds = 1;        // acoustic scores computed on every ds-th frame
    int topn = 4;      // Gaussians scored per codebook
    int plWindow = 0;  // frames of phone-loop look-ahead (0: none)
};

// How each module's options turn into decoder and endpointer settings.
struct DecoderSettings {
    Search live;                 // the streaming decoder
    bool finalPass = false;      // decode each closed utterance again as a whole
    Search final;                // the whole-utterance decoder
    double endSilence = 0.7;     // seconds of silence that close an utterance
    double maxUtterance = 20.0;  // an utterance is cut at this length
    double partialEvery = 0.5;   // seconds of audio between provisional results
    bool finalInline = false;    // the whole-utterance pass holds up the live pass
};

DecoderProfile& currentProfile() {
    static DecoderProfile profile = DecoderProfile::standard;
    return profile;
}

// The settings of the first release, kept for comparison in benchmarks.
DecoderSettings previousSettingsFor(const TranscriberOptions& o) {
    // The values are beam, wbeam, pbeam, fwdflat, bestpath, maxhmmpf and maxwpf. The remaining
    // fields keep their defaults, so every frame is scored on four Gaussians without look-ahead.
    constexpr Search quick{"1e-40", "1e-24", "1e-40", false, false, 8000, 20};
    constexpr Search fast{"1e-48", "7e-29", "1e-48", false, true, 10000, 20};
    constexpr Search full{"1e-48", "7e-29", "1e-48", true, true, 10000, 20};
    DecoderSettings s;
    // With this set, start() makes no finishing thread and decodeFinal runs on the analysis
    // thread. The fastResults branch has no final pass, so there it changes nothing.
    s.finalInline = true;
    if (o.frequentFinalization) {
        s.live = quick;
        s.finalPass = true;
        s.final = full;
        s.endSilence = 0.3;
        s.maxUtterance = 6.0;
        s.partialEvery = 0.3;
    } else if (o.fastResults) {
        s.live = fast;
        s.endSilence = 0.45;
        s.maxUtterance = 15.0;
        s.partialEvery = 0.2;
    } else {
        s.live = quick;
        s.finalPass = true;
        s.final = full;
        s.endSilence = 0.7;
        s.maxUtterance = 20.0;
        s.partialEvery = 0.5;
    }
    return s;
}

DecoderSettings settingsFor(const TranscriberOptions& o) {
    if (currentProfile() == DecoderProfile::previous) return previousSettingsFor(o);
    // Where a final pass follows (accurate), the streaming pass only gives
    // provisional results: narrow beams, phone-loop look-ahead, every third
    // frame scored on two Gaussians. The final pass is one tree pass with
    // lattice rescoring on its own thread, so the live pass never waits for
    // it.
    constexpr Search quick{"1e-40", "1e-24", "1e-40", false, false, 3000, 20, 3, 2, 10};
    // The last three values are ds, topn and plWindow: every frame is scored, on four Gaussians,
    // with 10 frames of look-ahead.
    constexpr Search fast{"1e-48", "7e-29", "1e-48", false, true, 6000, 20, 1, 4, 10};
    // Has the beams of fast, but up to 10000 active HMMs instead of 6000 and no look-ahead.
    constexpr Search full{"1e-48", "7e-29", "1e-48", false, true, 10000, 20, 1, 4, 0};
    DecoderSettings s;
    // Tested before fastResults, so it decides when both options are set.
    if (o.frequentFinalization) {
        // Dictation: short pauses and a length cap finalize often. One
        // streaming pass, fed as the audio comes, so a final follows its
        // pause at once instead of after a re-decode.
        s.live = fast;
        s.endSilence = 0.3;
        s.maxUtterance = 6.0;
        s.partialEvery = 0.3;
    } else if (o.fastResults) {
        // One streaming pass; results early and often.
        s.live = fast;
        s.endSilence = 0.35;
        s.maxUtterance = 15.0;
        s.partialEvery = 0.2;
    } else {
        // Accuracy first: a quick streaming pass for provisional results,
        // then each closed utterance decoded again with normalisation over
        // the whole utterance.
        s.live = quick;
        s.finalPass = true;
        s.final = full;
        s.endSilence = 0.5;
        s.maxUtterance = 20.0;
        s.partialEvery = 0.5;
    }
    return s;
}

// Fixed English rules keep the result independent of the locale the process runs in.
std::string toLower(const std::string& utf8) {
    std::string out;
    icu::UnicodeString::fromUTF8(utf8).toLower(icu::Locale::getEnglish()).toUTF8String(out);
    return out;
}

// Brings other scripts and accented letters to plain ASCII, so "Müller" becomes "Muller". The
// transliterator is built once; where ICU cannot supply it, the text passes through unchanged.
std::string toAscii(const std::string& utf8) {
    static icu::Transliterator* latin = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::Transliterator* t =
            icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status);
        return U_SUCCESS(status) ? t : nullptr;
    }();
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
    if (latin) latin->transliterate(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool isVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Letter-to-sound rules for English spelling, used when a word cannot be
// built from dictionary words. Rough, but gives the decoder a path to the word.
std::string spellToPhones(const std::string& ascii) {
    // Keeps a to z alone, so the caller has to lower-case first. Digits and apostrophes drop out,
    // and a word without any letter gives an empty string, which setContext takes as a reason to
    // skip it.
    std::string w;
    for (char c : ascii)
        if (c >= 'a' && c <= 'z') w += c;
    struct Rule {
        const char* letters;
        const char* phones;
    };
    // The first match wins, so a longer spelling has to stand before a shorter one it begins with,
    // as "ough" does before "ou". An empty sound, as for "gh", uses up the letters silently.
    // "night" is read as n, igh, t and gives N AY T.
    static const Rule rules[] = {
        {"tion", "SH AH N"}, {"sion", "ZH AH N"}, {"ough", "AO"}, {"augh", "AO"},
        {"igh", "AY"},       {"tch", "CH"},       {"sch", "S K"}, {"ch", "CH"},
        {"sh", "SH"},        {"th", "TH"},        {"ph", "F"},    {"wh", "W"},
        {"ck", "K"},         {"ng", "NG"},        {"qu", "K W"},  {"gh", ""},
        {"ee", "IY"},        {"ea", "IY"},        {"oo", "UW"},   {"ai", "EY"},
        {"ay", "EY"},        {"ei", "EY"},        {"ey", "EY"},   {"oa", "OW"},
        {"ow", "OW"},        {"ou", "AW"},        {"oi", "OY"},   {"oy", "OY"},
        {"au", "AO"},        {"aw", "AO"},        {"ie", "IY"},   {"ue", "UW"},
        {"ew", "UW"},        {"ar", "AA R"},      {"er", "ER"},   {"ir", "ER"},
        {"ur", "ER"},        {"or", "AO R"},
    };
    std::string phones;
    auto add = [&](const char* p) {
        if (!*p) return;
        if (!phones.empty()) phones += ' ';
        phones += p;
    };
    size_t i = 0;
    // The first letter of kn and wr is silent, so "knight" is read from its n and also gives N AY
    // T.
    if (w.rfind("kn", 0) == 0 || w.rfind("wr", 0) == 0) i = 1;
    while (i < w.size()) {
        bool matched = false;
        for (const Rule& r : rules) {
            size_t n = std::char_traits<char>::length(r.letters);
            // compare() stops at the end of the word, so a rule longer than the letters left does
            // not match.
            if (w.compare(i, n, r.letters) == 0) {
                add(r.phones);
                i += n;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        char c = w[i];
        char next = i + 1 < w.size() ? w[i + 1] : '\0';
        bool last = i + 1 == w.size();
        // Skips the first of two equal consonants and leaves the second to the next round: "bell"
        // gives B EH L.
        if (!isVowel(c) && c == next && c != 'e') {  // double consonant sounds once
            ++i;
            continue;
        }
        switch (c) {
            case 'a': add("AE"); break;
            case 'b': add("B"); break;
            case 'c': add(next == 'e' || next == 'i' || next == 'y' ? "S" : "K"); break;
            case 'd': add("D"); break;
            case 'e':
                // A final e is silent in words of more than two letters, so "code" gives K AA D,
                // but it sounds in short ones: "he" gives HH IY.
                if (!(last && w.size() > 2)) add(last ? "IY" : "EH");
                break;
            case 'f': add("F"); break;
            case 'g': add(next == 'e' || next == 'i' || next == 'y' ? "JH" : "G"); break;
            case 'h': add("HH"); break;
            case 'i': add(last ? "IY" : "IH"); break;
            case 'j': add("JH"); break;
            case 'k': add("K"); break;
            case 'l': add("L"); break;
            case 'm': add("M"); break;
            case 'n': add("N"); break;
            case 'o': add(last ? "OW" : "AA"); break;
            case 'p': add("P"); break;
            case 'q': add("K"); break;
            case 'r': add("R"); break;
            case 's': add("S"); break;
            case 't': add("T"); break;
            case 'u': add("AH"); break;
            case 'v': add("V"); break;
            case 'w': add("W"); break;
            case 'x': add(i == 0 ? "Z" : "K S"); break;
            // The position decides: Y at the start as in "yes", IY at the end as in "my", IH in
            // between.
            case 'y': add(i == 0 ? "Y" : (last ? "IY" : "IH")); break;
            case 'z': add("Z"); break;
        }
        ++i;
    }
    return phones;
}

// Strips the punctuation around a token ("(Parlora)," -> "Parlora").
std::string stripToken(const std::string& token) {
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters and are kept. Punctuation inside
    // the token stays too, so "O'Brien!" becomes "O'Brien".
    auto isPunct = [](unsigned char c) { return c < 0x80 && !std::isalnum(c); };
    size_t b = 0, e = token.size();
    while (b < e && isPunct(token[b])) ++b;
    while (e > b && isPunct(token[e - 1])) --e;
    return token.substr(b, e - b);
}

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        // Runs of blanks give no empty words.
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(cur), cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

void useDecoderProfile(DecoderProfile profile) { currentProfile() = profile; }


namespace {

// A function registered with atexit takes no arguments, so what it needs is held here: whom to
// tell, whether a load is under way and how to describe it.
void (*damagedModelHandler)(const std::string&) = nullptr;
std::atomic<bool> modelLoading{false};
std::string loadingDescription;

// Turns the library's own exit during a model load into the engine's.
void endOnDamagedModel() {
    // An exit outside a model load passes through untouched. Clearing the flag in the same step
    // lets the handler run once at most for a load.
    if (!modelLoading.exchange(false)) return;
    // The _exit that follows ends the process at once, without the remaining exit handlers or the
    // destruction of static objects.
    if (damagedModelHandler) damagedModelHandler(loadingDescription);
    ::_exit(1);
}

// Marks a model load for the whole of its scope.
struct ModelLoad {
    explicit ModelLoad(std::string description) {
        // The static makes the registration happen once per process, at the first load.
        static const bool registered = std::atexit(endOnDamagedModel) == 0;
        (void)registered;
        // The description is in place before the flag goes up, because the exit hook reads it as
        // soon as it finds the flag set.
        loadingDescription = std::move(description);
        modelLoading = true;
    }
    ~ModelLoad() { modelLoading = false; }
    ModelLoad(const ModelLoad&) = delete;
    ModelLoad& operator=(const ModelLoad&) = delete;
};

// Owns one decoder.
struct Decoder {
    ps_decoder_t* ps = nullptr;
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        if (ps) ps_free(ps);
    }
};

// One closed utterance waiting for the whole-utterance pass.
struct FinalJob {
    // The job owns its samples, so the analysis thread can fill utteranceAudio again while this
    // one waits.
    std::vector<int16_t> audio;
    uint64_t start = 0;    // first sample on the stream's timeline
    uint64_t samples = 0;  // its length
};

}  // namespace

void setDamagedModelHandler(void (*handler)(const std::string& description)) {
    damagedModelHandler = handler;
}

struct SpeechAnalyzer::Impl {
    ModuleList modules;
    TranscriberOptions options;
    std::shared_ptr<ResultSequence> results;
    DecoderSettings settings;
    audio::AudioFormat format;
    std::string lmPath;

    Decoder live;   // streaming decoder
    Decoder whole;  // whole-utterance decoder for finals
    // True once the decoders have their language models; start() then keeps what setContext
    // attached.
    bool languageModelSet = false;
    ngram_model_t* spareLm = nullptr;  // read at load time, taken by the first decoder
    std::unordered_map<std::string, std::string> added;  // word the vocabulary added -> spelling
    // The same index means the same term here and in termSpelling, so both have to be filled
    // together.
    std::vector<std::vector<std::string>> termWords;      // lower-case words of each term
    std::vector<std::string> termSpelling;                // each term's words as written

    std::shared_ptr<InputQueue> input;
    std::thread worker;     // intake, endpointer and live pass
    std::thread finisher;   // whole-utterance pass
    std::mutex mutex;
    std::condition_variable changed;
    bool drained = false;
    std::deque<FinalJob> jobs;
    bool jobsClosed = false;
    std::atomic<bool> failed{false};

    // Keeps result order: provisional results of the next utterance wait
    // while finals are still being decoded.
    std::mutex orderMutex;
    // Utterances that are closed but whose finals are not through yet. Above zero, provisional
    // results go to heldPartial.
    int pendingFinals = 0;
    std::optional<Result> heldPartial;

    // endpointer state, in samples of the analyzer format
    size_t frameSamples = 160;
    std::vector<int16_t> frame;
    // The last 0.3 seconds heard outside an utterance. It gives the decoder the soft onset of a
    // word that the energy test notices late.
    std::deque<int16_t> preroll;
    size_t prerollSamples = 0;
    uint64_t samplesSeen = 0;
    bool inUtterance = false;
    uint64_t utteranceStart = 0;
    uint64_t utteranceSamples = 0;
    uint64_t sincePartial = 0;
    int speechRun = 0;
    int silenceRun = 0;
    double noiseFloor = -70.0;
    std::string lastPartial;
    std::vector<int16_t> utteranceAudio;
    // The start value must not be zero, since a xorshift generator stays at zero for good.
    uint32_t ditherState = 0x9E3779B9u;

    // The order matters. Finishing the input ends the worker's loop once the queue is drained, and
    // the jobs are closed after the join because the worker may still add one. The finisher works
    // off what is left. The decoders are members, so they are freed after both threads have gone.
    ~Impl() {
        if (worker.joinable()) {
            if (input) input->finish();
            worker.join();
        }
        closeJobs();
        if (finisher.joinable()) finisher.join();
        // Still set when no decoder has taken it, for example when neither setContext nor start
        // got as far as a language model.
        if (spareLm) ngram_model_free(spareLm);
    }

    ps_decoder_t* buildDecoder(const ModelFiles& files, const Search& search, const char* cmn) {
        // The smallest power of two that holds a window of 25.625 ms: 410 samples at 16000 Hz give
        // 512, and 1230 at 48000 Hz give 2048.
        int nfft = 256;
        while (nfft < 0.025625 * format.sampleRate) nfft *= 2;
        const std::string rate = std::to_string(static_cast<long>(std::lround(format.sampleRate)));
        const std::string fft = std::to_string(nfft);
        const std::string hmmpf = std::to_string(search.maxhmmpf);
        const std::string wpf = std::to_string(search.maxwpf);
        const std::string ds = std::to_string(search.ds);
        const std::string topn = std::to_string(search.topn);
        const std::string plWindow = std::to_string(search.plWindow);
        err_set_logfp(nullptr);
        // No language model here: it is attached once the vocabulary is
        // known, so words added to the dictionary never reach the general
        // model. Dither is added to the samples before they get here.
        std::vector<std::string> args = {
            "-hmm", files.hmm, "-dict", files.dict, "-samprate", rate, "-nfft", fft, "-cmn", cmn,
            "-remove_silence", "no", "-dither", "no", "-beam", search.beam, "-wbeam", search.wbeam,
            "-pbeam", search.pbeam, "-fwdflat", search.fwdflat ? "yes" : "no", "-bestpath",
            search.bestpath ? "yes" : "no", "-maxhmmpf", hmmpf, "-maxwpf", wpf, "-ds", ds, "-topn", topn,
            "-pl_window", plWindow, "-logfn", "/dev/null"};
        // argv points into the strings of args, so args must not change from here on. The leading
        // null stands for the program name, which the parse call skips by starting at the second
        // element.
        std::vector<char*> argv{nullptr};
        for (auto& a : args) argv.push_back(a.data());
        cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size() - 1),
                                          argv.data() + 1, TRUE);
        if (!config) throw SpeechError("speech decoder configuration rejected");
        ps_decoder_t* decoder = ps_init(config);
        // The decoder holds its own reference to the configuration, so this one is released
        // whether or not the load worked.
        cmd_ln_free_r(config);
        if (!decoder)
            throw SpeechError("speech decoder could not load the model for locale " +
                              options.locale.plainIdentifier());
        return decoder;
    }

    void makeDecoder() {
        if (live.ps) return;
        const std::string plain = options.locale.plainIdentifier();
        const KnownModel* known = knownModelFor(plain);
        std::optional<ModelFiles> files = known ? installedModel(known->name) : std::nullopt;
        if (!files) throw ModelUnavailable("speech model for locale " + plain + " is not installed");
        auto best = bestAvailableAudioFormat(modules);
        if (!best) throw ModelUnavailable("no audio format for the speech model");
        format = *best;
        if (format.sampleRate < 16000.0)
            throw ModelUnavailable("sample rate below 16000 Hz is not supported by the speech model");
        lmPath = files->lm;
        if (std::string problem = modelcheck::acousticModelProblem(files->hmm); !problem.empty()) {
            log("speech model " + files->hmm + ": " + problem);
            throw ModelUnavailable(damagedDescription());
        }
        if (std::string problem = modelcheck::languageModelProblem(files->lm); !problem.empty()) {
            log("speech model " + files->lm + ": " + problem);
            throw ModelUnavailable(damagedDescription());
        }
        // Live normalisation for results while the utterance is open; the
        // final pass, when the settings ask for one, normalises over the
        // whole utterance.
        try {
            ModelLoad load(damagedDescription());
            live.ps = buildDecoder(*files, settings.live, "live");
            if (settings.finalPass) whole.ps = buildDecoder(*files, settings.final, "batch");
            // The language model is read for every decoder later; read it
            // once here so a damaged one ends the run before anything else.
            ngram_model_t* lm =
                ngram_model_read(ps_get_config(live.ps), lmPath.c_str(), NGRAM_AUTO, ps_get_logmath(live.ps));
            if (!lm) throw SpeechError(damagedDescription());
            spareLm = lm;
        } catch (const SpeechError& error) {
            if (whole.ps) ps_free(std::exchange(whole.ps, nullptr));
            if (live.ps) ps_free(std::exchange(live.ps, nullptr));
            throw ModelUnavailable(error.what());
        }
        frameSamples = static_cast<size_t>(std::lround(format.sampleRate / 100.0));
        prerollSamples = static_cast<size_t>(std::lround(format.sampleRate * 0.3));
    }

    std::string damagedDescription() const {
        return "speech decoder could not load the model for locale " + options.locale.plainIdentifier();
    }

    bool inDictionary(const std::string& word) {
        // The returned string belongs to the caller and is freed with ckd_free; null means that
        // the word is unknown.
        char* p = ps_lookup_word(live.ps, word.c_str());
        if (!p) return false;
        ckd_free(p);
        return true;
    }

    std::string lookup(const std::string& word) {
        char* p = ps_lookup_word(live.ps, word.c_str());
        if (!p) return {};
        std::string s = p;
        ckd_free(p);
        return s;
    }

    // Pronunciation of a word missing from the dictionary: joined from at
    // most three dictionary words of three letters or more that spell it, else letter-to-sound rules.
    std::string pronounce(const std::string& word) {
        const std::string ascii = toLower(toAscii(word));
        const size_t n = ascii.size();
        // The upper limit bounds the dictionary lookups, whose number grows with the square of the
        // length.
        if (n >= 4 && n <= 40) {
            // pieces[e] is the smallest number of dictionary words that spell the first e letters,
            // from[e] is where the last of them begins, and 99 marks a length not reached. For
            // "parkbench", with only "park" and "bench" in the dictionary, pieces[4] is 1,
            // pieces[9] is 2 and from[9] is 4.
            std::vector<int> pieces(n + 1, 99), from(n + 1, -1);
            pieces[0] = 0;
            for (size_t end = 3; end <= n; ++end)
                for (size_t begin = 0; begin + 3 <= end; ++begin) {
                    // A beginning that already takes three words cannot be extended, which also
                    // rules out those marked 99. A split gives way only to one with fewer words,
                    // so on a tie the longer last word stays.
                    if (pieces[begin] >= 3 || pieces[begin] + 1 >= pieces[end]) continue;
                    if (inDictionary(ascii.substr(begin, end - begin))) {
                        pieces[end] = pieces[begin] + 1;
                        from[end] = static_cast<int>(begin);
                    }
                }
            if (pieces[n] <= 3) {
                std::vector<std::string> parts;
                // Walks back through from, so the last word comes out first; the loop below puts
                // the parts in speaking order.
                for (size_t end = n; end > 0; end = static_cast<size_t>(from[end]))
                    parts.push_back(lookup(ascii.substr(from[end], end - from[end])));
                std::string phones;
                for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                    phones += (phones.empty() ? "" : " ") + *it;
                return phones;
            }
        }
        return spellToPhones(ascii);
    }

    // First turns the terms into words, sounds and spellings, and only then changes the
    // dictionaries and language models. The member tables are replaced at the very end, so after a
    // throw on the first call languageModelSet is still false and start() falls back to the
    // general model.
    void setContext(const AnalysisContext& context) {
        makeDecoder();
        auto it = context.contextualStrings.find(AnalysisContext::general);
        if (it == context.contextualStrings.end()) return;
        std::vector<std::pair<std::string, std::string>> additions;
        std::unordered_map<std::string, std::string> spellings;
        std::vector<std::string> words;  // every recognisable word of the terms
        std::vector<std::vector<std::string>> terms;
        std::vector<std::string> termTexts;
        for (const std::string& term : it->second) {
            std::vector<std::string> lower, spelled;
            for (const std::string& token : splitWords(term)) {
                std::string written = stripToken(token);
                // Longer runs of letters are no word anybody says.
                if (written.empty() || written.size() > kMaxWordBytes) continue;
                std::string word = toLower(written);
                // Words met earlier in this call are not in the dictionary yet, so spellings is
                // asked as well. The first written form of a new word is the one kept.
                bool known = inDictionary(word) || spellings.count(word);
                if (!known) {
                    std::string phones = pronounce(written);
                    // A token without sounds, such as "42" when the dictionary lacks it, is left
                    // out and the term goes on without it.
                    if (phones.empty()) continue;
                    additions.emplace_back(word, phones);
                    spellings.emplace(word, written);
                }
                // Terms may share words, but the context model must list each word once.
                if (std::find(words.begin(), words.end(), word) == words.end())
                    words.push_back(word);
                lower.push_back(word);
                spelled.push_back(written);
            }
            if (lower.empty()) continue;
            terms.push_back(std::move(lower));
            std::string text;
            for (const auto& w : spelled) text += (text.empty() ? "" : " ") + w;
            termTexts.push_back(std::move(text));
        }
        // A list without a single usable term counts as one rejection, so it ends in the error
        // below and not in an empty context model.
        size_t rejected = terms.empty() ? 1 : 0;
        // Words go into both dictionaries before any language model is attached, because a model
        // can only use words its decoder can pronounce. FALSE puts off updating the search for
        // each word, as useLanguageModel sets up new searches afterwards. Refusals are counted on
        // the live decoder.
        for (size_t i = 0; i < additions.size(); ++i)
            for (ps_decoder_t* d : {live.ps, whole.ps})
                if (d && ps_add_word(d, additions[i].first.c_str(), additions[i].second.c_str(),
                                     FALSE) < 0 && d == live.ps)
                    ++rejected;
        if (rejected)
            throw SpeechError("the decoder did not accept " + std::to_string(rejected) +
                              " contextual words");
        for (ps_decoder_t* d : {live.ps, whole.ps})
            if (d) useLanguageModel(d, words);
        languageModelSet = true;
        added = std::move(spellings);
        termWords = std::move(terms);
        termSpelling = std::move(termTexts);
    }

    static constexpr size_t kMaxWordBytes = 40;

    // The general language model, interpolated with a small one over the
    // context words when there are any, so that the decoder prefers them
    // where they fit. The general model is read afresh for each decoder
    // and never gets words of its own added.
    void useLanguageModel(ps_decoder_t* d, const std::vector<std::string>& words) {
        // From here this function owns the general model and has to free it on each way out, until
        // the combined set takes it over.
        ngram_model_t* general =
            spareLm ? std::exchange(spareLm, nullptr)
                    : ngram_model_read(ps_get_config(d), lmPath.c_str(), NGRAM_AUTO, ps_get_logmath(d));
        if (!general) throw SpeechError("the language model could not be read");
        if (words.empty()) {
            const int rc = ps_set_lm(d, "general", general);
            ngram_model_free(general);  // the search holds its own reference
            // ps_set_lm registers a search under the name; ps_set_search makes it the active one.
            if (rc < 0 || ps_set_search(d, "general") < 0)
                throw SpeechError("the decoder rejected the language model");
            return;
        }

        const char* tmp = std::getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvan-asr-context-XXXXXX";
        // mkstemp writes the final name over the six X characters, so it needs a writable string,
        // and it opens a newly created file.
        int fd = ::mkstemp(path.data());
        if (fd < 0) {
            ngram_model_free(general);
            throw SpeechError("cannot write the context language model");
        }
        char number[32];
        // The words and the sentence end share the probability evenly. Three words give
        // log10(1/4), written as -0.6021.
        std::snprintf(number, sizeof number, "%.4f", std::log10(1.0 / (words.size() + 1)));
        // Builds a unigram model in ARPA text. The count is two more than the words, for the
        // sentence start and end: three words give ngram 1=5. The start mark gets -99, the
        // customary value for something that is not predicted.
        std::string arpa = "\\data\\\nngram 1=" + std::to_string(words.size() + 2) +
                           "\n\n\\1-grams:\n-99.0000 <s> 0.0000\n" + number + " </s> 0.0000\n";
        for (const std::string& w : words) arpa += std::string(number) + " " + w + " 0.0000\n";
        arpa += "\n\\end\\\n";
        // A short write counts as failure and leaves custom null. The file is removed right after
        // the read, whatever its outcome.
        bool written = ::write(fd, arpa.data(), arpa.size()) == static_cast<ssize_t>(arpa.size());
        ::close(fd);
        ngram_model_t* custom =
            written ? ngram_model_read(ps_get_config(d), path.c_str(), NGRAM_ARPA, ps_get_logmath(d))
                    : nullptr;
        ::unlink(path.c_str());
        if (!custom) {
            ngram_model_free(general);
            throw SpeechError("the context language model could not be read");
        }

        ngram_model_t* models[2] = {general, custom};
        char generalName[] = "general", contextName[] = "context";
        char* names[2] = {generalName, contextName};
        // The set mixes probabilities by these weights. A word with 0.0001 in the general model
        // and 0.25 in the context model comes to 0.95 * 0.0001 + 0.05 * 0.25 = 0.012595, so a
        // small weight is enough to lift a rare name.
        const float32 weights[2] = {0.95f, 0.05f};
        ngram_model_t* set = ngram_model_set_init(ps_get_config(d), models, names, weights, 2);
        // Once made, the set has taken over both models and frees them with itself. They are freed
        // one by one only when it could not be made.
        if (!set) {
            ngram_model_free(general);
            ngram_model_free(custom);
            throw SpeechError("the context language model could not be combined");
        }
        const int rc = ps_set_lm(d, "context", set);
        ngram_model_free(set);  // the search holds its own reference
        if (rc < 0 || ps_set_search(d, "context") < 0)
            throw SpeechError("the decoder rejected the context language model");
    }

    void start(std::shared_ptr<InputQueue> queue) {
        // The worker stays joinable until finalize() has joined it, so a second start before that
        // is refused.
        if (worker.joinable()) throw SpeechError("analyzer already started");
        makeDecoder();
        if (!languageModelSet) {
            // No vocabulary, or it could not be used: the general model alone.
            added.clear();
            termWords.clear();
            termSpelling.clear();
            for (ps_decoder_t* d : {live.ps, whole.ps})
                if (d) useLanguageModel(d, {});
            languageModelSet = true;
        }
        // Set before the worker exists, as analyse() reads it without a lock. The finisher is
        // started only where there is a second decoder and its pass does not run inline.
        input = std::move(queue);
        if (whole.ps && !settings.finalInline) finisher = std::thread([this] { decodeFinals(); });
        worker = std::thread([this] { analyse(); });
    }

    void finalize() {
        if (!worker.joinable()) throw SpeechError("analyzer is not running");
        {
            // analyse() sets drained after the finished end of the queue, so this blocks until the
            // producer has called finish().
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return drained; });
        }
        worker.join();
        // The worker is gone, so no job can be added after the closing. The result sequence is
        // finished last, because it drops whatever is delivered afterwards.
        closeJobs();
        if (finisher.joinable()) finisher.join();
        results->finish();
    }

    // Closing does not discard anything: decodeFinals returns only once the queue is empty as
    // well.
    void closeJobs() {
        std::lock_guard lock(mutex);
        jobsClosed = true;
        changed.notify_all();
    }

    // ------------------------------------------------ analysis thread

    void analyse() {
        while (auto in = input->next()) {
            if (in->buffer) consume(*in->buffer);
        }
        // The audio ended inside an utterance. The last frame, shorter than 10 ms, is fed too, so
        // the final covers everything up to the end.
        if (inUtterance) {
            feed(frame.data(), frame.size());
            frame.clear();
            endUtterance();
        }
        std::lock_guard lock(mutex);
        drained = true;
        changed.notify_all();
    }

    // Half a bit of noise, the same for the same audio, keeps stretches of
    // digital silence from dragging the cepstral mean away from speech.
    int16_t dither(int16_t s) {
        ditherState ^= ditherState << 13;
        ditherState ^= ditherState >> 17;
        ditherState ^= ditherState << 5;
        // About one sample in four has its two lowest state bits at zero and is raised by one
        // step. 32767 is left alone, as adding to it would overflow.
        return (ditherState & 3) == 0 && s < 32767 ? static_cast<int16_t>(s + 1) : s;
    }

    void consume(const audio::PcmBuffer& buffer) {
        const uint32_t n = buffer.frameLength;
        for (uint32_t i = 0; i < n; ++i) {
            int16_t s;
            if (buffer.format.sampleType == audio::SampleType::int16) {
                s = buffer.int16ChannelData()[i];
            } else {
                // Floats from -1 to 1 are scaled to 16 bits: 0.5 gives 16384, while 1.0 gives
                // 32768 and is clamped to 32767.
                float v = std::round(buffer.floatChannelData()[i] * 32768.0f);
                s = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
            }
            frame.push_back(dither(s));
            // Frames run across buffer borders. Samples left over from one buffer wait here for
            // the next, so buffers may have any length.
            if (frame.size() == frameSamples) {
                step();
                frame.clear();
            }
        }
    }

    bool frameIsSpeech() {
        double sum = 0.0;
        for (int16_t s : frame) sum += static_cast<double>(s) * s;
        // Mean power in dB below full scale, 90.309 being 20 * log10(32768). The small addend
        // keeps the logarithm away from zero: a frame of zeros comes to about -180.
        double db = 10.0 * std::log10(sum / frame.size() + 1e-9) - 90.309;
        // Speech must be 12 dB above the noise floor and also above -55 dB. At the initial floor
        // of -70 the limit is -55, at a floor of -40 it is -28. The fixed limit holds when digital
        // silence has pulled the floor far down.
        bool speech = db > std::max(noiseFloor + 12.0, -55.0);
        // The floor drops at once to a quieter frame but climbs by 0.02 dB per frame, 2 dB a
        // second, so speech lifts it slowly while steady background noise is learnt in time.
        noiseFloor = db < noiseFloor ? db : noiseFloor + 0.02;
        return speech;
    }

    void step() {
        const bool speech = frameIsSpeech();
        // Counted before beginUtterance can run, which works out the start from the end of the
        // current frame.
        samplesSeen += frame.size();
        if (!inUtterance) {
            preroll.insert(preroll.end(), frame.begin(), frame.end());
            while (preroll.size() > prerollSamples) preroll.pop_front();
            speechRun = speech ? speechRun + 1 : 0;
            // Three speech frames in a row, 30 ms, open an utterance, so a single click does not.
            // The current frame is already in the pre-roll, and the return keeps it from being fed
            // twice.
            if (speechRun >= 3) beginUtterance();
            return;
        }
        feed(frame.data(), frame.size());
        silenceRun = speech ? 0 : silenceRun + 1;
        // With endSilence at 0.5 the 50th silent frame in a row closes the utterance; with
        // maxUtterance at 20 seconds the cap is 320000 samples at 16000 Hz, pre-roll included.
        // Speech that goes on past the cap opens the next utterance, whose pre-roll starts with
        // the frame after the cut.
        if (silenceRun * 0.01 >= settings.endSilence ||
            utteranceSamples >= settings.maxUtterance * format.sampleRate) {
            endUtterance();
            return;
        }
        // The interval is measured in audio and not in clock time: 0.5 seconds at 16000 Hz is 8000
        // samples fed.
        if (options.volatileResults && sincePartial >= settings.partialEvery * format.sampleRate) {
            sincePartial = 0;
            providePartial();
        }
    }

    void beginUtterance() {
        inUtterance = true;
        // The pre-roll ends where samplesSeen stands, so the difference is the stream position of
        // its first sample: 16000 seen with 4800 held gives 11200.
        utteranceStart = samplesSeen - preroll.size();
        utteranceSamples = 0;
        sincePartial = 0;
        silenceRun = 0;
        speechRun = 0;
        lastPartial.clear();
        utteranceAudio.clear();
        // A new stream per utterance keeps segment frames utterance-relative.
        if (ps_start_stream(live.ps) < 0 || ps_start_utt(live.ps) < 0)
            fail("decoder could not start an utterance");
        // The decoder needs one contiguous array, which a deque is not. feed() also counts these
        // samples, so utteranceSamples is measured from utteranceStart.
        std::vector<int16_t> head(preroll.begin(), preroll.end());
        preroll.clear();
        feed(head.data(), head.size());
    }

    void feed(const int16_t* samples, size_t n) {
        // After a failure nothing more is decoded, but the worker goes on draining the input, so
        // finalize() still returns.
        if (n == 0 || failed) return;
        // The two flags ask for the search to run right away and say that more audio of this
        // utterance may follow.
        if (ps_process_raw(live.ps, samples, n, FALSE, FALSE) < 0)
            fail("decoder failed on audio input");
        utteranceSamples += n;
        if (whole.ps) utteranceAudio.insert(utteranceAudio.end(), samples, samples + n);
        sincePartial += n;
    }

    void fail(const std::string& what) {
        // The worker and the finisher can both get here; the exchange lets the first failure
        // through and drops later ones.
        if (failed.exchange(true)) return;
        results->fail(what);
    }

    // Both ends count samples from the start of the stream: 16000 to 24000 at 16000 Hz gives start
    // 1.0 and duration 0.5. Without audioTimeRange the range stays marked as not valid.
    TimeRange rangeOf(uint64_t startSample, uint64_t endSample) const {
        TimeRange r;
        if (!options.audioTimeRange) return r;
        r.valid = true;
        r.start = startSample / format.sampleRate;
        r.duration = (endSample - startSample) / format.sampleRate;
        return r;
    }

    void providePartial() {
        if (failed) return;
        int32 score = 0;
        std::string text = spellHypothesis(ps_get_hyp(live.ps, &score));
        // An unchanged hypothesis is not reported again, so a pause brings no repeated results.
        if (text.empty() || text == lastPartial) return;
        lastPartial = text;
        Result r{text, false, rangeOf(utteranceStart, utteranceStart + utteranceSamples)};
        std::lock_guard lock(orderMutex);
        // The final of an earlier utterance is still due. The result waits, each newer one
        // replacing it, until decodeFinal has delivered the last of them.
        if (pendingFinals > 0)
            heldPartial = std::move(r);
        else
            results->deliver(std::move(r));
    }

    void endUtterance() {
        inUtterance = false;
        silenceRun = 0;
        if (failed) return;
        if (ps_end_utt(live.ps) < 0) {
            fail("decoder could not end an utterance");
            return;
        }
        // Without a second decoder the streaming hypothesis itself becomes the final, delivered on
        // this thread.
        if (!whole.ps) {
            deliverFinal(live.ps, utteranceStart, utteranceSamples);
            return;
        }
        FinalJob job{std::move(utteranceAudio), utteranceStart, utteranceSamples};
        utteranceAudio.clear();
        {
            std::lock_guard order(orderMutex);
            // Counted before the job is queued, so a provisional result of the next utterance
            // cannot get ahead of this final.
            ++pendingFinals;
            heldPartial.reset();  // superseded by the final
        }
        if (settings.finalInline) {
            decodeFinal(job);
            return;
        }
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        changed.notify_all();
    }

    // ------------------------------------------------ whole-utterance pass

    void decodeFinals() {
        for (;;) {
            FinalJob job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !jobs.empty() || jobsClosed; });
                // An empty queue after the wait means that the jobs are closed and all done.
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Runs without the lock, so the worker can queue further utterances during the
            // decoding.
            decodeFinal(job);
        }
    }

    void decodeFinal(const FinalJob& job) {
        if (!failed) {
            // The last flag of ps_process_raw says that this is the whole utterance, which lets
            // batch normalisation take the mean over all of it.
            if (ps_start_stream(whole.ps) < 0 || ps_start_utt(whole.ps) < 0 ||
                ps_process_raw(whole.ps, job.audio.data(), job.audio.size(), FALSE, TRUE) < 0 ||
                ps_end_utt(whole.ps) < 0)
                fail("decoder failed on audio input");
            else
                deliverFinal(whole.ps, job.start, job.samples);
        }
        // Also reached after a failure or an empty hypothesis, so the count still comes down. The
        // held result belongs to a later utterance and follows the final for that reason.
        std::lock_guard order(orderMutex);
        if (--pendingFinals == 0 && heldPartial) {
            results->deliver(std::move(*heldPartial));
            heldPartial.reset();
        }
    }

    // The final result of an ended utterance on `decoder`.
    void deliverFinal(ps_decoder_t* decoder, uint64_t start, uint64_t samples) {
        int32 score = 0;
        std::string text = spellHypothesis(ps_get_hyp(decoder, &score));
        // Nothing was recognised, as may happen after a noise, so the utterance ends without a
        // final.
        if (text.empty()) return;
        // Times from the first and last spoken word (frames are 10 ms).
        const double perFrame = format.sampleRate / 100.0;
        int first = -1, last = -1;
        for (ps_seg_t* seg = ps_seg_iter(decoder); seg; seg = ps_seg_next(seg)) {
            const char* w = ps_seg_word(seg);
            // Sentence marks, silence and noise fillers begin with one of these signs and do not
            // count as spoken words.
            if (!w || w[0] == '<' || w[0] == '[' || w[0] == '+') continue;
            int sf = 0, ef = 0;
            ps_seg_frames(seg, &sf, &ef);
            if (first < 0) first = sf;
            // The end frame is part of the word, so the span ends one frame later.
            last = ef + 1;
        }
        uint64_t begin = start, end = start + samples;
        if (first >= 0 && last > first) {
            // At 16000 Hz a first frame of 30 and a last of 120 give offsets of 4800 and 19200
            // samples. The end is held within the utterance; where no spoken word was found, the
            // range of the whole utterance stays.
            const uint64_t b = start + static_cast<uint64_t>(first * perFrame);
            const uint64_t e = std::min<uint64_t>(start + static_cast<uint64_t>(last * perFrame), end);
            if (b < e) begin = b, end = e;
        }
        if (options.punctuation) text = punctuate(text);
        // Locked here and again at the end of decodeFinal, so a caller must not hold orderMutex: a
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard order(orderMutex);
        results->deliver(Result{text, true, rangeOf(begin, end)});
    }

    // ------------------------------------------------ spelling

    // Decoder words as the user wrote them: a run of words that spells a
    // whole vocabulary term takes the term's spelling, a word that only
    // the vocabulary brought takes its spelling; every other word stays as
    // the dictionary has it.
    std::string spellHypothesis(const char* hyp) {
        if (!hyp) return {};
        std::vector<std::string> words;
        for (std::string w : splitWords(hyp)) {
            // The decoder names further pronunciations like "read(2)", which is cut to "read". A
            // word that starts with a parenthesis is left alone.
            if (size_t p = w.find('('); p != std::string::npos && p > 0 && w.back() == ')')
                w.erase(p);  // alternate pronunciation marker
            words.push_back(std::move(w));
        }
        std::string out;
        auto append = [&](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
        for (size_t i = 0; i < words.size();) {
            size_t best = 0, bestTerm = 0;
            for (size_t t = 0; t < termWords.size(); ++t) {
                const auto& tw = termWords[t];
                // Only a longer term replaces the best so far. With "New York" and "New York
                // Times" as terms, "new york times" takes the second spelling; of equally long
                // matches the earlier one stays.
                if (tw.size() <= best || i + tw.size() > words.size()) continue;
                if (std::equal(tw.begin(), tw.end(), words.begin() + static_cast<long>(i)))
                    best = tw.size(), bestTerm = t;
            }
            if (best > 0) {
                append(termSpelling[bestTerm]);
                i += best;
                continue;
            }
            auto it = added.find(words[i]);
            append(it == added.end() ? words[i] : it->second);
            ++i;
        }
        return out;
    }

    // Sentence case and a closing full stop.
    static std::string punctuate(const std::string& text) {
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
        // The look at the last character below needs text that is not empty.
        if (u.isEmpty()) return text;
        icu::UnicodeString head(u, 0, 1);
        head.toUpper(icu::Locale::getEnglish());
        // replace() is used because an upper-case form can be longer than the letter it stands
        // for.
        u.replace(0, 1, head);
        std::string out;
        u.toUTF8String(out);
        char tail = out.back();
        // Text that already ends a sentence is left as it is; "hello world" becomes "Hello world."
        if (tail != '.' && tail != '?' && tail != '!') out += '.';
        return out;
    }
};

// The first module supplies the options and receives the results; without any, default options and
// a sequence of its own are used. No model is loaded here: that waits for setContext or start,
// which can then throw.
SpeechAnalyzer::SpeechAnalyzer(ModuleList modules) : impl_(std::make_unique<Impl>()) {
    impl_->modules = std::move(modules);
    if (!impl_->modules.empty()) {
        impl_->options = impl_->modules.front()->options();
        impl_->results = impl_->modules.front()->resultSequence();
    } else {
        impl_->results = std::make_shared<ResultSequence>();
    }
    impl_->settings = settingsFor(impl_->options);
}

// Defined here because the owning pointer can delete Impl only where the type is complete. Impl's
// destructor ends the threads.
SpeechAnalyzer::~SpeechAnalyzer() = default;

// Belongs before start(): it changes the same decoders and spelling tables that the threads use,
// without a lock.
void SpeechAnalyzer::setContext(const AnalysisContext& context) { impl_->setContext(context); }
void SpeechAnalyzer::start(std::shared_ptr<InputQueue> input) { impl_->start(std::move(input)); }
void SpeechAnalyzer::finalizeAndFinishThroughEndOfInput() { impl_->finalize(); }

}  // namespace speech
