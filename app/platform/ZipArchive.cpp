/*
 * Unpacks a zip archive with libarchive by joining a reader on the zip file to a writer that
 * creates entries on disk. Each entry goes through one loop: its header is read, its name is
 * checked and prefixed with the target folder, then header, data blocks and finishing step go to
 * the disk writer. The first failure ends the run with false, and entries written before it stay
 * in the folder.
 */
#include "ZipArchive.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace ZipArchive {

namespace {

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Each block carries its own offset, so gaps in a sparse entry are kept. A warning from either
// side counts as failure.
bool copyData(archive* in, archive* out) {
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(in, &buffer, &size, &offset);
        if (r == ARCHIVE_EOF) return true;
        if (r != ARCHIVE_OK) return false;
        if (archive_write_data_block(out, buffer, size, offset) != ARCHIVE_OK) return false;
    }
}

}  // namespace

bool unpack(const QString& zipPath, const QString& intoDir) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out) return false;
    archive_read_support_format_zip(in.get());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    const QByteArray zip = QFile::encodeName(zipPath);
    if (archive_read_open_filename(in.get(), zip.constData(), 64 * 1024) != ARCHIVE_OK) return false;

    // Entries are written under the folder; the secure options then refuse
    // any ".." and any path through a symbolic link below it.
    // The folder's own path is resolved first, as the check for links walks
    // the whole path.
    const QString dir = QFileInfo(intoDir).canonicalFilePath();
    // The canonical path of a folder that does not exist is empty, so a missing target fails
    // before anything is written.
    if (dir.isEmpty()) return false;
    const QByteArray base = QFile::encodeName(dir) + '/';
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return false;
        const char* name = archive_entry_pathname(entry);
        if (!name || !*name || name[0] == '/') return false;
        // A hard link names a second path, and the prefix below goes on the entry's own path
        // alone.
        if (archive_entry_hardlink(entry)) return false;
        const QByteArray target = base + name;
        archive_entry_set_pathname(entry, target.constData());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return false;
        if (!copyData(in.get(), out.get())) return false;
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return false;
    }
    // Closing applies what the writer put off, such as folder permissions and times, so its result
    // counts too.
    return archive_write_close(out.get()) == ARCHIVE_OK;
}

}  // namespace ZipArchive
