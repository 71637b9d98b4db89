/*
 * Opens a path without blocking, then checks type and size on the open descriptor, so the checks
 * concern the very file that is read. The object owns the descriptor until it is moved from,
 * released or destroyed. A refused file keeps -1 there, which the bool test relies on, and its
 * status tells why.
 */
#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

RegularFile RegularFile::open(const std::string& path, uint64_t limit)
{
    RegularFile file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return file;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // close() may change errno, so the value is saved before it and put back for the caller.
        const int error = errno;
        ::close(fd);
        file.status_ = Status::notRegular;
        errno = error;
        return file;
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        file.status_ = Status::tooLarge;
        return file;
    }
    file.fd_ = fd;
    file.size_ = static_cast<uint64_t>(st.st_size);
    file.status_ = Status::opened;
    return file;
}

// The source is left with -1, so its destructor closes nothing.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), status_(other.status_)
{
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        status_ = other.status_;
    }
    return *this;
}

RegularFile::~RegularFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int RegularFile::release()
{
    return std::exchange(fd_, -1);
}

std::optional<std::string> RegularFile::readWhole(const std::string& path, uint64_t limit)
{
    const RegularFile file = open(path, limit);
    if (!file)
        return std::nullopt;
    std::string out(static_cast<size_t>(file.size()), '\0');
    size_t done = 0;
    // One read may return fewer bytes than asked, so reading resumes at the offset reached. A file
    // that ends before the size seen at opening gives none; bytes appended since are left out.
    while (done < out.size()) {
        const ssize_t n = ::read(file.fd(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (done != out.size())
        return std::nullopt;
    return out;
}
