#pragma once

#include <QString>

// Unpacking zip archives into a folder.
namespace ZipArchive {

// Unpacks every entry of the zip archive at zipPath into the existing folder
// intoDir, keeping permissions. Refuses the whole archive at the first entry
// whose name is absolute or holds a ".." component, that is a hard link, or
// that would be written through a symbolic link. True when every entry was
// written.
bool unpack(const QString& zipPath, const QString& intoDir);

}  // namespace ZipArchive
