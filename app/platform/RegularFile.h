#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A regular file opened for reading. The open never blocks: a FIFO without a
// writer, a device or a directory is opened without waiting and then refused.
class RegularFile {
public:
    enum class Status { opened, cannotOpen, notRegular, tooLarge };
    static constexpr uint64_t kNoLimit = UINT64_MAX;

    // `path` after links, when it names a regular file of at most `limit`
    // bytes; errno tells why a file could not be opened.
    static RegularFile open(const std::string& path, uint64_t limit = kNoLimit);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    Status status() const { return status_; }
    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }
    // Hands the descriptor over to the caller, who closes it.
    int release();

    // The whole of a regular file of at most `limit` bytes.
    static std::optional<std::string> readWhole(const std::string& path, uint64_t limit);

private:
    RegularFile() = default;
    int fd_ = -1;
    uint64_t size_ = 0;
    Status status_ = Status::cannotOpen;
};
