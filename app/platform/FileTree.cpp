#include "FileTree.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace FileTree {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The owner may list, enter and change the folder.
void makeOwnerWritable(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
}

// Opens a folder inside one being removed; one that its owner made
// unreadable is made readable first.
int openForRemoval(int dir, const char* name) {
    int fd = openFolderAt(dir, name);
    if (fd < 0 && errno == EACCES && ::fchmodat(dir, name, S_IRWXU, 0) == 0) fd = openFolderAt(dir, name);
    return fd;
}

enum class Emptied { Empty, Descend, Failed };

// Removes what the folder holds, up to the first folder inside that is not
// empty, which is opened into *sub.
Emptied emptyFolder(int fd, int* sub, std::string* subName) {
    makeOwnerWritable(fd);
    const int listed = ::dup(fd);
    if (listed < 0) return Emptied::Failed;
    DIR* d = ::fdopendir(listed);
    if (!d) {
        ::close(listed);
        return Emptied::Failed;
    }
    ::rewinddir(d);
    Emptied result = Emptied::Empty;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) result = Emptied::Failed;
            break;
        }
        if (isDot(e->d_name)) continue;
        if (::unlinkat(fd, e->d_name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) {
            result = Emptied::Failed;
            break;
        }
        if (::unlinkat(fd, e->d_name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        *sub = openForRemoval(fd, e->d_name);
        if (*sub < 0) {
            result = Emptied::Failed;
            break;
        }
        *subName = e->d_name;
        result = Emptied::Descend;
        break;
    }
    ::closedir(d);
    return result;
}

}  // namespace

int openFolder(const char* path) {
    return ::open(path, kFolderFlags);
}

int openFolderAt(int dir, const char* name) {
    return ::openat(dir, name, kFolderFlags);
}

int makePrivateFolder(const char* path) {
    if (::mkdir(path, S_IRWXU) != 0) return -1;
    const int fd = openFolder(path);
    if (fd < 0) return -1;
    // The mode is set outright: the umask may have taken the owner's bits.
    if (!isOwnFolder(fd) || ::fchmod(fd, S_IRWXU) != 0 || !isPrivateFolder(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool isOwnFolder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool isPrivateFolder(int fd) {
    struct stat st {};
    return isOwnFolder(fd) && ::fstat(fd, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::optional<Identity> identityOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

bool removeAt(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return true;

    // Walked down and up one folder at a time with one descriptor open, so
    // that neither the depth nor the length of the paths limits it; on the
    // way up ".." must be the folder that was come down from.
    int fd = openForRemoval(dir, name);
    if (fd < 0) return false;
    std::vector<Identity> ids;
    std::vector<std::string> names;
    if (const auto id = identityOf(fd)) ids.push_back(*id);
    else {
        ::close(fd);
        return false;
    }
    for (;;) {
        int sub = -1;
        std::string subName;
        switch (emptyFolder(fd, &sub, &subName)) {
        case Emptied::Failed:
            ::close(fd);
            return false;
        case Emptied::Descend: {
            const auto id = identityOf(sub);
            ::close(fd);
            fd = sub;
            if (!id) {
                ::close(fd);
                return false;
            }
            ids.push_back(*id);
            names.push_back(subName);
            continue;
        }
        case Emptied::Empty:
            break;
        }
        if (names.empty()) {
            ::close(fd);
            return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
        }
        const int up = ::openat(fd, "..", kFolderFlags);
        ::close(fd);
        ids.pop_back();
        if (up < 0 || identityOf(up) != ids.back()) {
            if (up >= 0) ::close(up);
            return false;
        }
        fd = up;
        if (::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            ::close(fd);
            return false;
        }
        names.pop_back();
    }
}

bool remove(const char* path) {
    const std::string whole(path);
    const auto slash = whole.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (name.empty() || isDot(name.c_str())) return false;
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno == ENOENT;
    const bool removed = removeAt(dir, name.c_str());
    ::close(dir);
    return removed;
}

}  // namespace FileTree
