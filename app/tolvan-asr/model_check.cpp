// Model file checks and the checksum list of installed copies.
#include "model_check.h"

#include "RegularFile.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace fs = std::filesystem;

namespace speech::modelcheck {

namespace {

// The acoustic model files PocketSphinx looks for in its model folder.
constexpr const char* kAcousticFiles[] = {"feat.params",         "mdef",     "means",
                                          "variances",           "sendump",  "mixture_weights",
                                          "transition_matrices", "noisedict", "feature_transform"};

constexpr size_t kModelFileLimit = size_t{1} << 30;
constexpr size_t kChecksumListLimit = 64 * 1024;

// The whole of a regular file of at most `limit` bytes.
std::optional<std::string> readWhole(const fs::path& path, size_t limit) {
    return RegularFile::readWhole(path, limit);
}

std::optional<std::string> sha256Of(const fs::path& path) {
    const RegularFile file = RegularFile::open(path);
    if (!file) return std::nullopt;
    const int fd = file.fd();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<char> buffer(1 << 16);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Fixed-width fields of a file in memory, in the file's byte order.
struct Fields {
    const std::string& data;
    bool swap = false;

    bool has(uint64_t pos, uint64_t n) const { return pos <= data.size() && n <= data.size() - pos; }
    uint32_t u32(uint64_t pos) const {
        uint32_t v;
        std::memcpy(&v, data.data() + pos, 4);
        return swap ? __builtin_bswap32(v) : v;
    }
    int32_t i32(uint64_t pos) const { return static_cast<int32_t>(u32(pos)); }
    uint16_t u16(uint64_t pos) const {
        uint16_t v;
        std::memcpy(&v, data.data() + pos, 2);
        return swap ? __builtin_bswap16(v) : v;
    }
    int16_t i16(uint64_t pos) const { return static_cast<int16_t>(u16(pos)); }
    float f32(uint64_t pos) const {
        const uint32_t bits = u32(pos);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    // `width` (at most 25) bits starting `bit` bits after `pos`, least
    // significant first, as the library packs them.
    uint32_t packed(uint64_t pos, uint64_t bit, unsigned width) const {
        const uint64_t at = pos + bit / 8;
        uint32_t v = 0;
        for (unsigned i = 0; i < 4 && at + i < data.size(); ++i)
            v |= uint32_t(static_cast<unsigned char>(data[at + i])) << (8 * i);
        return (v >> (bit % 8)) & ((uint32_t{1} << width) - 1);
    }
};

struct MdefCounts {
    bool binary = false;  // counts are known only for the binary form
    int32_t nSen = 0;
};

constexpr int32_t kWordPositions = 4;  // begin, end, single, internal
constexpr int32_t kMaxEmitStates = 5;  // the decoder's HMMs have at most five emitting states

// The binary model definition: header counts, the phone names, the context
// tree, the phones and the senone sequences, each against the file's size
// and against the counts the library sizes its tables by.
std::string mdefProblem(const fs::path& path, MdefCounts& counts) {
    const std::optional<std::string> file = readWhole(path, kModelFileLimit);
    if (!file) return "not readable";
    const std::string& d = *file;
    if (d.compare(0, 3, "0.3") == 0) return "";  // the text form, which the library parses with checks
    Fields f{d};
    if (!f.has(0, 12)) return "truncated header";
    if (d.compare(0, 4, "BMDF") == 0)
        f.swap = false;
    else if (d.compare(0, 4, "FDMB") == 0)
        f.swap = true;
    else
        return "not a model definition";
    if (f.i32(4) > 1) return "unknown format version";
    const int32_t descriptionLength = f.i32(8);
    if (descriptionLength < 0 || !f.has(12, uint64_t(descriptionLength) + 40)) return "truncated header";
    uint64_t pos = 12 + uint64_t(descriptionLength);
    int32_t h[10];
    for (int i = 0; i < 10; ++i) h[i] = f.i32(pos + 4 * i);
    pos += 40;
    const int32_t nCiphone = h[0], nPhone = h[1], nEmit = h[2], nCiSen = h[3], nSen = h[4];
    const int32_t nTmat = h[5], nSseq = h[6], nCtx = h[7], nCdTree = h[8];
    // Phone contexts are stored in single bytes, senone ids in 16 bits (all ones marks none).
    if (nCiphone < 1 || nCiphone > 255 || nPhone < nCiphone) return "bad phone count";
    if (nEmit < 1 || nEmit > kMaxEmitStates) return "bad state count";
    if (nSen < 1 || nSen >= 0xffff || nCiSen < 1 || nCiSen > nSen) return "bad senone count";
    if (nTmat < 1 || nSseq < 1) return "bad transition matrix or sequence count";
    if (nCtx != 3 || nCdTree < kWordPositions) return "bad context tree";

    const uint64_t names = pos;
    std::vector<std::string_view> ciphones;
    for (int32_t i = 0; i < nCiphone; ++i) {
        const size_t end = d.find('\0', pos);
        if (end == std::string::npos) return "truncated phone names";
        ciphones.emplace_back(d.data() + pos, end - pos);
        pos = end + 1;
    }
    // Phones are found by binary search; the silence phone must be there.
    for (size_t i = 1; i < ciphones.size(); ++i)
        if (!(ciphones[i - 1] < ciphones[i])) return "phone names out of order";
    if (!std::binary_search(ciphones.begin(), ciphones.end(), std::string_view("SIL")))
        return "no silence phone";

    const uint64_t tree = names + ((pos - names + 3) & ~uint64_t{3});
    const uint64_t phones = tree + 8 * uint64_t(nCdTree);
    const uint64_t sizeAt = phones + 12 * uint64_t(nPhone);
    if (!f.has(tree, sizeAt + 4 - tree)) return "truncated phone table";
    const int32_t sseqSize = f.i32(sizeAt);
    if (int64_t{sseqSize} != int64_t{nSseq} * nEmit) return "bad senone sequence size";
    const uint64_t sseq = sizeAt + 4;
    if (!f.has(sseq, 2 * uint64_t(sseqSize))) return "truncated senone sequences";

    for (int32_t i = 0; i < sseqSize; ++i)
        if (f.u16(sseq + 2 * uint64_t(i)) >= nSen) return "senone out of range";
    for (int32_t i = 0; i < nPhone; ++i) {
        const uint64_t at = phones + 12 * uint64_t(i);
        const int32_t ssid = f.i32(at), tmat = f.i32(at + 4);
        if (ssid < 0 || ssid >= nSseq) return "senone sequence out of range";
        if (tmat < 0 || tmat >= nTmat) return "transition matrix out of range";
        if (i < nCiphone) continue;
        const auto* info = reinterpret_cast<const unsigned char*>(d.data() + at + 8);
        if (info[0] >= kWordPositions) return "bad word position";
        for (int k = 1; k < 4; ++k)
            if (info[k] >= nCiphone) return "phone context out of range";
    }
    for (int32_t i = 0; i < nCdTree; ++i) {
        const uint64_t at = tree + 8 * uint64_t(i);
        const int32_t nDown = f.i16(at + 2), down = f.i32(at + 4);
        if (nDown < 0) return "bad context tree";
        // A leaf names a phone, or none (-1) for a context without one.
        if (nDown > 0 ? down < 0 || int64_t{down} + nDown > nCdTree : down < -1 || down >= nPhone)
            return "context tree out of range";
    }
    counts.binary = true;
    counts.nSen = nSen;
    return "";
}

// The first int32 values after the header of a parameter file ("s3", lines
// of arguments, "endhdr", the byte-order mark).
std::optional<std::vector<int32_t>> parameterHeader(const fs::path& path, size_t count) {
    const std::optional<std::string> file = readWhole(path, kModelFileLimit);
    if (!file) return std::nullopt;
    const std::string& d = *file;
    if (d.compare(0, 3, "s3\n") != 0) return std::nullopt;
    size_t pos = 3;
    for (;;) {
        const size_t end = d.find('\n', pos);
        if (end == std::string::npos) return std::nullopt;
        const size_t word = d.find_first_not_of(" \t", pos);
        const bool last = word < end && d.compare(word, 6, "endhdr") == 0;
        pos = end + 1;
        if (last) break;
    }
    Fields f{d};
    if (!f.has(pos, 4 * (uint64_t(count) + 1))) return std::nullopt;
    if (f.u32(pos) != 0x11223344u) {
        f.swap = true;
        if (f.u32(pos) != 0x11223344u) return std::nullopt;
    }
    std::vector<int32_t> values;
    for (size_t i = 0; i < count; ++i) values.push_back(f.i32(pos + 4 + 4 * i));
    return values;
}

// The senone dump's header strings and dimensions, and that the file holds
// every row they describe (the library maps it and trusts its length).
std::string sendumpProblem(const fs::path& path, int32_t nSen, int32_t nFeat, int32_t nDensity) {
    const std::optional<std::string> file = readWhole(path, kModelFileLimit);
    if (!file) return "not readable";
    const std::string& d = *file;
    Fields f{d};
    if (!f.has(0, 4)) return "truncated header";
    int32_t n = f.i32(0);
    if (n < 1 || n > 999) {
        f.swap = true;
        n = f.i32(0);
        if (n < 1 || n > 999) return "bad title";
    }
    uint64_t pos = 4;
    // The library reads each string into a buffer of 1000 bytes.
    auto string = [&](bool terminated, std::string& out) -> const char* {
        if (!f.has(pos, uint64_t(n))) return "truncated header";
        if (n < 1 || n > 1000) return "bad header string";
        if (terminated && d[pos + uint64_t(n) - 1] != '\0') return "bad header string";
        out.assign(d, pos, static_cast<size_t>(n));
        pos += uint64_t(n);
        return nullptr;
    };
    std::string text;
    if (const char* problem = string(true, text)) return problem;
    if (!f.has(pos, 4)) return "truncated header";
    n = f.i32(pos);
    pos += 4;
    if (const char* problem = string(true, text)) return problem;

    int32_t feat = nFeat, density = nDensity, sen = nSen, clusters = 0, bits = 8;
    for (;;) {
        if (!f.has(pos, 4)) return "truncated header";
        n = f.i32(pos);
        pos += 4;
        if (n == 0) break;
        if (const char* problem = string(false, text)) return problem;
        const std::string value = text.c_str();
        auto number = [&](const char* key, int32_t& out) {
            const size_t k = std::strlen(key);
            if (value.compare(0, k, key) == 0) out = static_cast<int32_t>(std::atoi(value.c_str() + k));
        };
        number("feature_count ", feat);
        number("mixture_count ", density);
        number("model_count ", sen);
        number("cluster_count ", clusters);
        number("cluster_bits ", bits);
    }
    int64_t rows = density, columns = sen;
    if (clusters == 0) {
        if (!f.has(pos, 8)) return "truncated header";
        rows = f.i32(pos);
        columns = f.i32(pos + 4);
        pos += 8;
    }
    if (feat != nFeat || density != nDensity || sen != nSen) return "dimensions differ from the model's";
    if (rows != nDensity || columns != nSen) return "dimensions differ from the model's";
    if (clusters != 0 && clusters != 15 && clusters != 16) return "bad cluster count";
    if (bits != 8 && bits != 4) return "bad cluster bits";
    const int64_t step = bits == 4 ? (columns + 1) / 2 : columns;
    const uint64_t need = uint64_t(clusters == 15 ? 16 : clusters) + uint64_t(nFeat) * uint64_t(rows) * uint64_t(step);
    if (!f.has(pos, need)) return "truncated";
    return "";
}

// Bits the library gives a value of at most `max`.
unsigned requiredBits(uint32_t max) {
    unsigned bits = 0;
    for (; max; max >>= 1) ++bits;
    return bits;
}

// A log weight that a decoder score (a 32-bit integer) can hold.
bool usableWeight(float w) { return std::isfinite(w) && std::fabs(w) < 2147483648.0f; }

constexpr std::string_view kTrieHeader = "Trie Language Model";
constexpr int kMaxLmOrder = 5;                            // the library's largest n-gram order
constexpr uint32_t kMaxLmEntries = (uint32_t{1} << 25) - 1;  // word ids and links are packed in 25 bits
constexpr uint64_t kQuantBins = uint64_t{1} << 16;          // weights per quantisation table
constexpr unsigned kMiddleWeightBits = 32, kLongestWeightBits = 16;

// Size of one packed n-gram table of `entries` rows of `rowBits`, with the
// row past the end that holds the last link and the library's read margin.
uint64_t packedTableSize(uint32_t entries, uint64_t rowBits) {
    return ((uint64_t(entries) + 1) * rowBits + 7) / 8 + 8;
}

// The binary trie form: header counts, quantisation tables, unigrams with
// their links into the bigrams, each middle order's rows with links into
// the next order, the highest order, and the word list. The library reads
// each part by the counts and follows the links without bounds.
std::string trieProblem(const std::string& d) {
    Fields f{d};
    uint64_t pos = kTrieHeader.size();
    if (!f.has(pos, 1)) return "truncated header";
    const int order = static_cast<unsigned char>(d[pos++]);
    if (order < 1 || order > kMaxLmOrder) return "bad order";
    if (!f.has(pos, 4 * uint64_t(order))) return "truncated header";
    std::vector<uint32_t> counts;
    for (int i = 0; i < order; ++i) counts.push_back(f.u32(pos + 4 * uint64_t(i)));
    pos += 4 * uint64_t(order);
    if (counts[0] < 1) return "no unigrams";
    for (uint32_t c : counts)
        if (c > kMaxLmEntries - 1) return "bad n-gram count";

    if (order > 1) {
        pos += 4;  // unused
        const uint64_t weights = (2 * uint64_t(order - 2) + 1) * kQuantBins;
        if (!f.has(pos, 4 * weights)) return "truncated quantisation tables";
        for (uint64_t i = 0; i < weights; ++i)
            if (!usableWeight(f.f32(pos + 4 * i))) return "bad quantised weight";
        pos += 4 * weights;
    }

    // Unigram rows: weight, backoff, first bigram; one more row ends the last
    // range. The rows of each higher order in use are those the links of the
    // order below reach; a table may have room for more.
    if (!f.has(pos, 12 * (uint64_t(counts[0]) + 1))) return "truncated unigrams";
    uint32_t used = 0;  // rows of the next order in use
    for (uint32_t i = 0; i <= counts[0]; ++i) {
        const uint64_t at = pos + 12 * uint64_t(i);
        if (!usableWeight(f.f32(at)) || !usableWeight(f.f32(at + 4))) return "bad unigram weight";
        const uint32_t next = f.u32(at + 8);
        if (order > 1 && (next < used || next > counts[1])) return "unigram link out of range";
        used = next;
    }
    pos += 12 * (uint64_t(counts[0]) + 1);

    // Middle rows: word id, weights, first row of the next order.
    const unsigned wordBits = requiredBits(counts[0]);
    for (int n = 2; n < order; ++n) {
        const uint32_t rows = used, nextRows = counts[n];
        const unsigned linkBits = requiredBits(nextRows);
        const uint64_t rowBits = wordBits + kMiddleWeightBits + linkBits;
        const uint64_t size = packedTableSize(counts[n - 1], rowBits);
        if (!f.has(pos, size)) return "truncated " + std::to_string(n) + "-grams";
        used = 0;
        for (uint32_t i = 0; i <= rows; ++i) {
            const uint32_t next = f.packed(pos, i * rowBits + wordBits + kMiddleWeightBits, linkBits);
            if (next < used || next > nextRows) return std::to_string(n) + "-gram link out of range";
            used = next;
        }
        pos += size;
    }
    if (order > 1) {
        const uint64_t size = packedTableSize(counts[order - 1], wordBits + kLongestWeightBits);
        if (!f.has(pos, size)) return "truncated " + std::to_string(order) + "-grams";
        pos += size;
    }

    // The word list: its length, then every unigram's word, each ended by a zero byte.
    if (!f.has(pos, 4)) return "truncated word list";
    const int32_t length = f.i32(pos);
    pos += 4;
    if (length < 1 || uint64_t(length) != d.size() - pos) return "bad word list length";
    if (d.back() != '\0' || uint64_t(std::count(d.begin() + pos, d.end(), '\0')) != counts[0])
        return "word list does not match the unigram count";
    return "";
}

}  // namespace

std::vector<std::string> modelFiles(const fs::path& folder, const std::string& name) {
    std::vector<std::string> files;
    std::error_code ec;
    auto add = [&](const std::string& relative) {
        if (fs::exists(folder / relative, ec)) files.push_back(relative);
    };
    for (const char* file : kAcousticFiles) add(name + "/" + file);
    for (const std::string& file : {name + ".lm.bin", name + ".lm", name + ".dict", "cmudict-" + name + ".dict"})
        add(file);
    return files;
}

std::string acousticModelProblem(const fs::path& hmmDir) {
    std::error_code ec;
    for (const char* file : kAcousticFiles) {
        const fs::path path = hmmDir / file;
        if (fs::exists(fs::symlink_status(path, ec)) && !fs::is_regular_file(path, ec))
            return std::string(file) + ": not a regular file";
    }
    MdefCounts counts;
    if (std::string problem = mdefProblem(hmmDir / "mdef", counts); !problem.empty()) return "mdef: " + problem;
    if (counts.binary && fs::exists(hmmDir / "sendump", ec)) {
        // codebooks, streams, densities
        const std::optional<std::vector<int32_t>> means = parameterHeader(hmmDir / "means", 3);
        if (!means || (*means)[1] < 1 || (*means)[2] < 1) return "means: bad header";
        if (std::string problem = sendumpProblem(hmmDir / "sendump", counts.nSen, (*means)[1], (*means)[2]);
            !problem.empty())
            return "sendump: " + problem;
    }
    return "";
}

std::string languageModelProblem(const fs::path& path) {
    const std::optional<std::string> file = readWhole(path, kModelFileLimit);
    if (!file) return "not readable";
    if (file->compare(0, kTrieHeader.size(), kTrieHeader) != 0) return "";
    return trieProblem(*file);
}

bool writeChecksums(const fs::path& folder, const std::string& name, std::string& error) {
    std::string list;
    for (const std::string& file : modelFiles(folder, name)) {
        const std::optional<std::string> sum = sha256Of(folder / file);
        if (!sum) {
            error = "cannot read " + (folder / file).string();
            return false;
        }
        list += *sum + "  " + file + "\n";
    }
    std::ofstream out(folder / kChecksumFile, std::ios::binary | std::ios::trunc);
    out << list;
    out.close();
    if (!out) {
        error = "cannot write " + (folder / kChecksumFile).string();
        return false;
    }
    return true;
}

CopyState checkCopy(const fs::path& folder, const std::string& name, std::string& detail) {
    std::error_code ec;
    const fs::path listPath = folder / kChecksumFile;
    if (!fs::exists(fs::symlink_status(listPath, ec))) return CopyState::unlisted;
    detail = "checksum list damaged";
    const std::optional<std::string> list = readWhole(listPath, kChecksumListLimit);
    if (!list) return CopyState::damaged;
    std::map<std::string, std::string> listed;  // file -> checksum
    size_t pos = 0;
    while (pos < list->size()) {
        const size_t end = list->find('\n', pos);
        if (end == std::string::npos) return CopyState::damaged;
        const std::string line = list->substr(pos, end - pos);
        pos = end + 1;
        if (line.size() < 67 || line.compare(64, 2, "  ") != 0 ||
            line.find_first_not_of("0123456789abcdef") != 64)
            return CopyState::damaged;
        listed[line.substr(66)] = line.substr(0, 64);
    }
    const std::vector<std::string> present = modelFiles(folder, name);
    if (listed.empty()) return CopyState::damaged;
    for (const auto& [file, sum] : listed) {
        detail = file + " missing";
        if (std::find(present.begin(), present.end(), file) == present.end()) return CopyState::damaged;
    }
    for (const std::string& file : present) {
        detail = file + " not listed";
        auto it = listed.find(file);
        if (it == listed.end()) return CopyState::damaged;
        detail = file + " differs from its checksum";
        const std::optional<std::string> sum = sha256Of(folder / file);
        if (!sum || *sum != it->second) return CopyState::damaged;
    }
    detail.clear();
    return CopyState::intact;
}

}  // namespace speech::modelcheck
