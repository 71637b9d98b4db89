#include "ZipArchive.h"

#include "CodeSignature.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <sys/statvfs.h>

namespace ZipArchive {

namespace {

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;

Reader openZip(const QByteArray& zip) {
    Reader in(archive_read_new());
    if (!in) return {};
    archive_read_support_format_zip(in.get());
    if (archive_read_open_filename(in.get(), zip.constData(), 64 * 1024) != ARCHIVE_OK) return {};
    return in;
}

// What the archive may still write: the least of the size limit, the ratio
// limit and the free space.
qint64 budget(const Limits& limits, qint64 zipSize, const QByteArray& dir) {
    qint64 room = limits.maxBytes;
    room = std::min(room, qint64(limits.maxRatio * double(std::max<qint64>(zipSize, 1))));
    struct statvfs fs {};
    if (::statvfs(dir.constData(), &fs) != 0) return -1;
    const qint64 free = qint64(fs.f_bavail) * qint64(fs.f_frsize) - limits.keepFree;
    return std::min(room, free);
}

enum class Copy { Done, Failed, Over };

Copy copyData(archive* in, archive* out, qint64* left) {
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(in, &buffer, &size, &offset);
        if (r == ARCHIVE_EOF) return Copy::Done;
        if (r != ARCHIVE_OK) return Copy::Failed;
        *left -= qint64(size);
        if (*left < 0) return Copy::Over;
        if (archive_write_data_block(out, buffer, size, offset) != ARCHIVE_OK) return Copy::Failed;
    }
}

// Calls `each` on every entry in turn; stops at the first answer other than
// Unpacked, at a header that cannot be read and at one entry too many.
template <typename Each>
Result forEachEntry(archive* in, qint64 maxEntries, Each each) {
    qint64 entries = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) return Result::Unpacked;
        if (r != ARCHIVE_OK) return Result::Refused;
        if (++entries > maxEntries) return Result::TooLarge;
        if (const Result step = each(entry); step != Result::Unpacked) return step;
    }
}

}  // namespace

Result unpack(const QString& zipPath, const QString& intoDir, const Limits& limits) {
    const QByteArray zip = QFile::encodeName(zipPath);
    // Entries are written under the folder; the secure options then refuse
    // any ".." and any path through a symbolic link below it.
    // The folder's own path is resolved first, as the check for links walks
    // the whole path.
    const QString dir = QFileInfo(intoDir).canonicalFilePath();
    if (dir.isEmpty()) return Result::Refused;
    const QByteArray base = QFile::encodeName(dir) + '/';
    const qint64 zipSize = QFileInfo(zipPath).size();
    qint64 left = budget(limits, zipSize, base);
    if (left < 0) return Result::TooLarge;

    // First what the archive declares, before anything is written.
    {
        Reader in = openZip(zip);
        if (!in) return Result::Refused;
        qint64 declared = 0;
        const Result sized = forEachEntry(in.get(), limits.maxEntries, [&](archive_entry* entry) {
            if (archive_entry_size_is_set(entry)) declared += std::max<la_int64_t>(archive_entry_size(entry), 0);
            return declared > left ? Result::TooLarge : Result::Unpacked;
        });
        if (sized != Result::Unpacked) return sized;
    }

    // Then the writing, which counts what is really written.
    Reader in = openZip(zip);
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out) return Result::Refused;
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    const Result written = forEachEntry(in.get(), limits.maxEntries, [&](archive_entry* entry) {
        const char* name = archive_entry_pathname(entry);
        if (!name || !*name || name[0] == '/') return Result::Refused;
        if (archive_entry_hardlink(entry)) return Result::Refused;
        if (CodeSignature::unsafeMode(archive_entry_mode(entry))) return Result::Refused;
        const QByteArray target = base + name;
        archive_entry_set_pathname(entry, target.constData());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return Result::Refused;
        const Copy copied = copyData(in.get(), out.get(), &left);
        if (copied == Copy::Over) return Result::TooLarge;
        if (copied == Copy::Failed) return Result::Refused;
        return archive_write_finish_entry(out.get()) == ARCHIVE_OK ? Result::Unpacked : Result::Refused;
    });
    if (written != Result::Unpacked) return written;
    return archive_write_close(out.get()) == ARCHIVE_OK ? Result::Unpacked : Result::Refused;
}

}  // namespace ZipArchive
