#pragma once

#include <optional>
#include <sys/types.h>

// Folders that hold one user's trees (staged apps): made fresh, checked
// through their descriptors and removed whatever their depth. Nothing here
// follows a symbolic link.
namespace FileTree {

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

// Opens the folder at path (or name in the folder dir); -1 when it is not a
// folder, a link included. The descriptor is closed on exec.
int openFolder(const char* path);
int openFolderAt(int dir, const char* name);

// Makes the folder at path, which must not exist yet, with mode 0700 and
// opens it; -1 when something lies there already, it cannot be made, or
// what was made is not this user's.
int makePrivateFolder(const char* path);

// True when the open folder belongs to this user and the group and others
// may neither enter nor change it.
bool isPrivateFolder(int fd);

// True when the open folder belongs to this user.
bool isOwnFolder(int fd);

std::optional<Identity> identityOf(int fd);

// Removes name in the folder dir: a file or link itself, a folder with all
// below it, made writable by its owner first so that folders signed
// read-only go too. True when nothing is left there.
bool removeAt(int dir, const char* name);
bool remove(const char* path);

}  // namespace FileTree
