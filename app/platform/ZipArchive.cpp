#include "ZipArchive.h"

#include "CodeSignature.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <climits>
#include <limits>
#include <locale.h>
#include <memory>
#include <optional>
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

// libarchive converts names to the locale's character set; on this thread
// that is UTF-8 while the archive is read, whatever the process's locale.
class Utf8Names {
public:
    Utf8Names() : m_utf8(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0))) {
        if (m_utf8) m_previous = ::uselocale(m_utf8);
    }
    ~Utf8Names() {
        if (!m_utf8) return;
        ::uselocale(m_previous);
        ::freelocale(m_utf8);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t m_utf8 = locale_t(0);
    locale_t m_previous = LC_GLOBAL_LOCALE;
};

// UTF-8 text in composed form; none when it is not UTF-8.
std::optional<QByteArray> composed(const char* text) {
    const QByteArray bytes(text);
    const QString decoded = QString::fromUtf8(bytes);
    if (decoded.toUtf8() != bytes) return std::nullopt;
    return decoded.normalized(QString::NormalizationForm_C).toUtf8();
}

// What the archive may still write: its contents' bytes (the size and the
// ratio limit), the file system's blocks and files (the free space).
struct Room {
    qint64 bytes = 0;
    qint64 disk = 0;
    qint64 files = 0;
    qint64 block = 4096;
};

std::optional<Room> room(const Limits& limits, qint64 zipSize, const QByteArray& dir) {
    struct statvfs fs {};
    if (::statvfs(dir.constData(), &fs) != 0) return std::nullopt;
    Room r;
    r.block = qint64(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    if (r.block <= 0) r.block = 4096;
    r.bytes = std::min(limits.maxBytes, qint64(limits.maxRatio * double(std::max<qint64>(zipSize, 1))));
    r.disk = qint64(fs.f_bavail) * qint64(fs.f_frsize) - limits.keepFree;
    // Without a fixed number of files, only the entry limit counts.
    r.files = fs.f_files == 0 ? std::numeric_limits<qint64>::max()
                              : qint64(fs.f_favail) - limits.keepFreeInodes;
    return r;
}

// The blocks an entry of that type and size takes: its contents rounded up
// to whole blocks; a folder or link takes one.
qint64 allocated(mode_t type, qint64 size, qint64 block) {
    if (type != AE_IFREG) return block;
    return (std::max<qint64>(size, 0) + block - 1) / block * block;
}

// The folders an entry's name goes down.
int depthOf(const QByteArray& name) {
    int depth = 0;
    for (const QByteArray& part : name.split('/'))
        if (!part.isEmpty() && part != ".") ++depth;
    return depth;
}

enum class Copy { Done, Failed, Over };

Copy copyData(archive* in, archive* out, Room* left, qint64* written) {
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(in, &buffer, &size, &offset);
        if (r == ARCHIVE_EOF) return Copy::Done;
        if (r != ARCHIVE_OK) return Copy::Failed;
        left->bytes -= qint64(size);
        left->disk -= qint64(size);
        *written += qint64(size);
        if (left->bytes < 0 || left->disk < 0) return Copy::Over;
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
    const Utf8Names utf8;
    const QByteArray zip = QFile::encodeName(zipPath);
    // Entries are written under the folder; the secure options then refuse
    // any ".." and any path through a symbolic link below it.
    // The folder's own path is resolved first, as the check for links walks
    // the whole path.
    const QString dir = QFileInfo(intoDir).canonicalFilePath();
    if (dir.isEmpty()) return Result::Refused;
    const QByteArray base = QFile::encodeName(dir) + '/';
    const qint64 zipSize = QFileInfo(zipPath).size();
    const std::optional<Room> free = room(limits, zipSize, base);
    if (!free || free->bytes < 0 || free->disk < 0 || free->files < 0) return Result::TooLarge;

    // Every entry's name, in the form it is written under.
    auto targetOf = [&base, &limits](archive_entry* entry) -> std::optional<QByteArray> {
        const char* raw = archive_entry_pathname(entry);
        if (!raw || !*raw || raw[0] == '/') return std::nullopt;
        const auto name = composed(raw);
        if (!name || depthOf(*name) > limits.maxDepth) return std::nullopt;
        const QByteArray target = base + *name;
        if (target.size() >= PATH_MAX) return std::nullopt;
        return target;
    };

    // First what the archive declares, before anything is written.
    {
        Reader in = openZip(zip);
        if (!in) return Result::Refused;
        Room left = *free;
        const Result sized = forEachEntry(in.get(), limits.maxEntries, [&](archive_entry* entry) {
            if (!targetOf(entry)) return Result::Refused;
            const qint64 size = archive_entry_size_is_set(entry) ? std::max<qint64>(archive_entry_size(entry), 0) : 0;
            left.bytes -= size;
            left.disk -= allocated(archive_entry_filetype(entry), size, free->block);
            left.files -= 1;
            return left.bytes < 0 || left.disk < 0 || left.files < 0 ? Result::TooLarge : Result::Unpacked;
        });
        if (sized != Result::Unpacked) return sized;
    }

    // Then the writing, which counts what is really written.
    Room left = *free;
    Reader in = openZip(zip);
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out) return Result::Refused;
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    const Result written = forEachEntry(in.get(), limits.maxEntries, [&](archive_entry* entry) {
        const auto target = targetOf(entry);
        if (!target) return Result::Refused;
        if (archive_entry_hardlink(entry)) return Result::Refused;
        if (CodeSignature::unsafeMode(archive_entry_mode(entry))) return Result::Refused;
        archive_entry_set_pathname(entry, target->constData());
        if (const char* link = archive_entry_symlink(entry)) {
            const auto composedLink = composed(link);
            if (!composedLink) return Result::Refused;
            archive_entry_set_symlink(entry, composedLink->constData());
        }
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return Result::Refused;
        qint64 bytes = 0;
        const Copy copied = copyData(in.get(), out.get(), &left, &bytes);
        if (copied == Copy::Over) return Result::TooLarge;
        if (copied == Copy::Failed) return Result::Refused;
        // The rest of the entry's last block, or the block of a folder or link.
        left.disk -= allocated(archive_entry_filetype(entry), bytes, free->block) - bytes;
        if (left.disk < 0) return Result::TooLarge;
        return archive_write_finish_entry(out.get()) == ARCHIVE_OK ? Result::Unpacked : Result::Refused;
    });
    if (written != Result::Unpacked) return written;
    return archive_write_close(out.get()) == ARCHIVE_OK ? Result::Unpacked : Result::Refused;
}

}  // namespace ZipArchive
