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
};

enum class Result { Unpacked, Refused, TooLarge };

// Unpacks every entry of the zip archive at zipPath into the existing folder
// intoDir, keeping permissions. Refuses the whole archive at the first entry
// whose name is absolute or holds a ".." component, that is a hard link,
// that would be written through a symbolic link, or whose mode is writable
// by the group or others or has the setuid, setgid or sticky bit. Gives
// TooLarge, before writing anything, when the sizes the archive declares
// break the limits or do not fit the free space, and while writing as soon
// as the bytes written do.
Result unpack(const QString& zipPath, const QString& intoDir, const Limits& limits);

}  // namespace ZipArchive
