// parlora-install PID INSTALLED STAGED IDENTITY RELAUNCH: once process PID
// has ended, puts the staged app folder STAGED in the place of the installed
// one, INSTALLED, in one step, and reopens the app when RELAUNCH is "1".
//
// STAGED lies in a staging folder beside INSTALLED that this user alone may
// enter; IDENTITY ("device:inode") is the staged app's as it was verified.
// The installer holds a lock on the staging folder from its start, so that
// a launch of the app meanwhile leaves it alone. The swap is an exchange of
// the two folders, so the installed path always holds a whole app, whenever
// the installer is stopped. When the staged app is not the verified one or
// the file system cannot exchange the two (an overlay's lower layer, another
// file system), the installed app stays and the staging folder keeps the
// word "install-refused" for the app's next launch. Nothing is ever copied.
// Ends with status 0 (2 on wrong use).
#include "AtomicSwap.h"
#include "FileTree.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kRefused = "install-refused";

struct Split {
    std::string parent, name;
};

Split split(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool hasEnded(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void leaveWord(int staging) {
    const int fd = ::openat(staging, kRefused, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

void reopen(const std::string& installed) {
    const std::string program = installed + "/Contents/MacOS/Parlora";
    const pid_t child = ::fork();
    if (child != 0) return;
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

// The staged app, if it is still the tree that was verified: a folder of
// this user's, not a link, in a staging folder of this user's alone.
bool isVerified(int staging, const std::string& name, const FileTree::Identity& verified) {
    struct stat st {};
    if (!FileTree::isPrivateFolder(staging) || ::fstat(staging, &st) != 0 || st.st_nlink == 0) return false;
    const int app = FileTree::openFolderAt(staging, name.c_str());
    if (app < 0) return false;
    const bool same = FileTree::isOwnFolder(app) && FileTree::identityOf(app) == verified;
    ::close(app);
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: parlora-install PID INSTALLED STAGED IDENTITY RELAUNCH\n");
        return 2;
    }
    const pid_t pid = pid_t(std::atoll(argv[1]));
    const std::string installed = argv[2];
    const Split app = split(installed);
    const Split staged = split(argv[3]);
    FileTree::Identity verified;
    unsigned long long device = 0, inode = 0;
    if (pid <= 0 || std::sscanf(argv[4], "%llu:%llu", &device, &inode) != 2) return 2;
    verified.device = dev_t(device);
    verified.inode = ino_t(inode);
    const bool relaunch = std::strcmp(argv[5], "1") == 0;

    // The session may end while the installer waits; it goes on.
    std::signal(SIGHUP, SIG_IGN);

    const int staging = FileTree::openFolder(staged.parent.c_str());
    if (staging < 0) return 0;
    ::flock(staging, LOCK_EX);
    while (!hasEnded(pid)) ::usleep(300 * 1000);

    const int parent = ::open(app.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool swapped = parent >= 0 && isVerified(staging, staged.name, verified) &&
                         AtomicSwap::exchange(staging, staged.name.c_str(), parent, app.name.c_str()) == 0;
    if (swapped) {
        // The old app now lies where the staged one did.
        if (FileTree::removeAt(staging, staged.name.c_str()))
            ::unlinkat(parent, split(staged.parent).name.c_str(), AT_REMOVEDIR);
    } else {
        leaveWord(staging);
    }
    if (relaunch) reopen(installed);
    return 0;
}
