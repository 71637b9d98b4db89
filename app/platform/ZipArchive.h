#pragma once

#include <QString>
#include <QtGlobal>

// Unpacking zip archives into a folder.
namespace ZipArchive {

// How much one archive may write.
struct Limits {
    qint64 maxBytes = 0;       // all entries' contents together
    double maxRatio = 0;       // those bytes over the archive file's size
    qint64 maxEntries = 0;
    qint64 keepFree = 0;       // bytes the target file system keeps free
    qint64 keepFreeInodes = 0; // files the target file system keeps free
    int maxDepth = 0;          // folders an entry's path may go down
};

enum class Result { Unpacked, Refused, TooLarge };

// Unpacks every entry of the zip archive at zipPath into the existing folder
// intoDir, keeping permissions. Names and link targets are read as UTF-8
// whatever the locale and written in composed form (NFC). Refuses the whole
// archive, before writing anything, when an entry's name is not UTF-8, is
// absolute, goes down more than maxDepth folders or makes a path too long
// for the file system; and while writing at the first entry whose name holds
// a ".." component, that is a hard link, would be written through a symbolic link,
// or whose mode is writable by the group or others or has the setuid, setgid
// or sticky bit. Gives TooLarge, before writing anything, when what the
// archive declares breaks the limits or does not fit the free space, counted
// in the file system's blocks and files, and while writing as soon as what
// is written does.
Result unpack(const QString& zipPath, const QString& intoDir, const Limits& limits);

}  // namespace ZipArchive
