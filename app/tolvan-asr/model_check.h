// Checks of speech model files before PocketSphinx reads them: the library
// trusts the counts in its binary files and walks or maps memory by them, so
// a damaged file ends the process. Also the checksum list of an installed
// model copy.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace speech::modelcheck {

// The files of model folder <folder> (named <name>) that the decoder reads
// and that are there, relative to the folder.
std::vector<std::string> modelFiles(const std::filesystem::path& folder, const std::string& name);

// What makes the acoustic model in `hmmDir` unusable, or empty: every file
// that is there must be a regular file, the model definition must be whole
// and consistent, and the senone dump as long as its header says.
std::string acousticModelProblem(const std::filesystem::path& hmmDir);

// What makes the language model at `path` unusable, or empty: the binary
// trie form must hold every table its counts describe, with weights a score
// can hold, links that stay inside the next table and the word list its
// unigram count names. Other forms are left to the library's reader.
std::string languageModelProblem(const std::filesystem::path& path);

// The checksum list of a model folder, kept inside it.
inline constexpr const char* kChecksumFile = ".checksums";

// Writes the checksum list of every file of `modelFiles`; false with `error`
// set when a file cannot be read or the list cannot be written.
bool writeChecksums(const std::filesystem::path& folder, const std::string& name, std::string& error);

enum class CopyState {
    unlisted,  // no checksum list: a copy this engine did not install
    intact,    // every file matches its checksum
    damaged,   // a file differs, is missing or unlisted, or the list is damaged
};

// Compares the folder's files with its checksum list; for a damaged copy
// `detail` says what was found first ("en-us/mdef differs from its checksum").
CopyState checkCopy(const std::filesystem::path& folder, const std::string& name, std::string& detail);

}  // namespace speech::modelcheck
