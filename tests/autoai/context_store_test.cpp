// The meeting-context, answer-style and resume files in a private support
// folder.
#include "ContextStore.h"
#include "Resources.h"
#include "context_files.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Stands for the identity of the file at a path: a new file renamed over the old one gives another
// number. Returns 0 when the path cannot be read.
ino_t inode(const QString& path)
{
    // The struct keyword is needed here, because the function stat hides the type of the same
    // name.
    struct stat st{};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Permission bits only: the mask 0777 drops the file type, so a private file compares equal to
// 0600. A path that cannot be read gives 0, which matches none of the expected modes.
unsigned mode(const QString& path)
{
    struct stat st{};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0;
}

QString scratch(const QString& name)
{
    // Made on the first call and shared by every test in this process, so files written by one
    // test are still there for the next. Use distinct names, or remove an old file first where
    // overwriting will not do.
    static QTemporaryDir dir;
    return dir.filePath(name);
}

// A one-page PDF whose page shows `line` in Helvetica (xref offsets computed);
// with `trailerExtra` in its trailer.
QByteArray pdfWith(const QByteArray& line, const QByteArray& trailerExtra = {})
{
    // The line goes unescaped into a PDF literal string, so a backslash or an unpaired parenthesis
    // in it would change or break the page.
    const QByteArray content = "BT /F1 18 Tf 72 720 Td (" + line + ") Tj ET";
    // The order matters: the entry at index i is written as object i + 1, and the references
    // inside (2 0 R, 4 0 R, 5 0 R) count on that.
    QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content
            + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it points at the first byte of its "N 0 obj"
        // line. The header is 9 bytes long, so object 1 starts at offset 9.
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // The table has one entry more than there are objects, since entry 0 heads the free list: five
    // objects give "0 6".
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    // Each entry has to be exactly 20 bytes, blank and line break included, as readers find entry
    // n by multiplying. Offset 9 becomes "0000000009 00000 n ".
    for (qsizetype o : offsets)
        pdf += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1)
           + " /Root 1 0 R " + trailerExtra + ">>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

// An upload run to its end, the event loop turning meanwhile.
ContextStore::Upload uploadNow(const QString& path)
{
    // Empty until the callback has run, which tells a finished upload from one still under way.
    std::optional<ContextStore::Upload> result;
    QEventLoop loop;
    // The callback writes to locals of this function by reference. That holds because the function
    // does not return before a result is there.
    ContextStore::uploadResume(path, nullptr, [&](const ContextStore::Upload& upload) {
        result = upload;
        loop.quit();
    });
    // The callback may already have run inside uploadResume. Its quit() then had no effect, as the
    // loop was not yet running, and exec() would wait for ever.
    if (!result)
        loop.exec();
    return *result;
}

class ContextStoreTest : public ::testing::Test {
protected:
    // Gives each test of this fixture the same start: no context folder and no style file, but the
    // folder of the style file in place, since save() does not make that one.
    void SetUp() override
    {
        QDir(ContextStore::contextDir()).removeRecursively();
        QFile::remove(ContextStore::stylePath());
        QDir().mkpath(QFileInfo(ContextStore::stylePath()).absolutePath());
    }
};

// Notes are the "#" lines at the very top together with the blank line after them, joined without
// a final line break. In the body, a line with "#" in its first column is dropped and an indented
// one stays. A blank first line means there are no notes, so the "#" line below it counts as body
// and is dropped.
TEST(StyleSplit, Table)
{
    struct Case {
        const char* text;
        const char* notes;
        const char* body;
    };
    const Case cases[] = {
        {"# comment\n\nBody line\n", "# comment\n", "Body line"},
        {"# one\n# two\n\nBody\n# dropped\n  # indented stays\nmore\n", "# one\n# two\n",
         "Body\n  # indented stays\nmore"},
        {"\n# after an empty first line\nBody", "", "Body"},
        {"Just a body\n\nwith a gap\n", "", "Just a body\n\nwith a gap"},
        {"# only notes", "# only notes", ""},
        {"", "", ""},
        {"#a\n \t\nb", "#a\n \t", "b"},
    };
    for (const Case& c : cases) {
        const auto split = ContextStore::splitStyle(QString::fromUtf8(c.text));
        // Compared as std::string so that a failure prints readable text; the case's input is
        // added to show which row failed.
        EXPECT_EQ(split.notes.toStdString(), c.notes) << c.text;
        EXPECT_EQ(split.body.toStdString(), c.body) << c.text;
    }
}

TEST_F(ContextStoreTest, SaveKeepsTheCommentBlockAndWritesOnlyChanges)
{
    put(ContextStore::stylePath(), "# How answers read\n\nShort answers.\n");
    const auto loaded = ContextStore::load();
    EXPECT_EQ(loaded.context, "");
    // The style body comes back without its final line break, while the context, checked further
    // down after a save, keeps the one from its file.
    EXPECT_EQ(loaded.styleBody, "Short answers.");
    EXPECT_EQ(loaded.resumeLabel, "No resume");

    QString message;
    ASSERT_TRUE(ContextStore::save("  I am an architect.\n\n", "Bullet points only.", &message));
    EXPECT_EQ(fileText(ContextStore::contextPath()), "I am an architect.\n");
    // The notes "# How answers read\n" are followed by a line break and the new body, which brings
    // back the blank line between them.
    EXPECT_EQ(fileText(ContextStore::stylePath()), "# How answers read\n\nBullet points only.\n");
    EXPECT_EQ(mode(ContextStore::contextPath()), 0600u);
    EXPECT_EQ(mode(ContextStore::stylePath()), 0600u);
    EXPECT_EQ(mode(ContextStore::contextDir()), 0700u);
    EXPECT_EQ(ContextStore::load().context, "I am an architect.\n");

    // Saving again, or with only blanks added at the ends, writes nothing.
    const ino_t context = inode(ContextStore::contextPath());
    // The text would be equal even after a needless write, so the files' identity is compared
    // instead.
    const ino_t style = inode(ContextStore::stylePath());
    ASSERT_TRUE(ContextStore::save("I am an architect.\n", "Bullet points only.", &message));
    ASSERT_TRUE(ContextStore::save("\n I am an architect. \n\n", " Bullet points only.\n\n", &message));
    EXPECT_EQ(inode(ContextStore::contextPath()), context);
    EXPECT_EQ(inode(ContextStore::stylePath()), style);

    // Cleared: an empty file, not a deleted one.
    ASSERT_TRUE(ContextStore::save("   ", "Bullet points only.", &message));
    // A context of blanks alone is trimmed to nothing and gets no closing line break, unlike any
    // other context.
    EXPECT_EQ(fileText(ContextStore::contextPath()), "");
}

TEST_F(ContextStoreTest, CommentLinesInTheBodyAndFilesWithoutNotes)
{
    QString message;
    put(ContextStore::stylePath(), "# note\n\nFirst\n# hidden\n  # shown\n");
    // The "# hidden" line is not shown to the user, so the body handed back to save() cannot
    // contain it, and the changed save below drops it from the file.
    EXPECT_EQ(ContextStore::load().styleBody, "First\n  # shown");
    ASSERT_TRUE(ContextStore::save("", "First\n  # shown\nSecond", &message));
    EXPECT_EQ(fileText(ContextStore::stylePath()), "# note\n\nFirst\n  # shown\nSecond\n");

    put(ContextStore::stylePath(), "\n# lost\nBody\n");
    EXPECT_EQ(ContextStore::load().styleBody, "Body");
    // The file has no notes because it starts with a blank line, so a changed body replaces all of
    // it, "# lost" included.
    ASSERT_TRUE(ContextStore::save("", "Body changed", &message));
    EXPECT_EQ(fileText(ContextStore::stylePath()), "Body changed\n");

    // Nothing on disk yet: an unchanged empty body writes nothing.
    QFile::remove(ContextStore::stylePath());
    ASSERT_TRUE(ContextStore::save("", "", &message));
    EXPECT_FALSE(QFile::exists(ContextStore::stylePath()));
}

// Covers both halves of a save: first the context cannot be written, then the context can but the
// style cannot.
TEST_F(ContextStoreTest, FailuresAreReported)
{
    // "context" is a file: the folder cannot be made, nothing is written.
    put(ContextStore::contextDir(), "in the way");
    put(ContextStore::stylePath(), "Old body\n");
    QString message;
    EXPECT_FALSE(ContextStore::save("Context", "New body", &message));
    EXPECT_TRUE(message.startsWith("Could not save: ")) << message.toStdString();
    // Something must follow the prefix, so that the user is told a reason.
    EXPECT_GT(message.size(), QString("Could not save: ").size());
    // The context is saved first, and its failure ends the save before the style file is touched.
    EXPECT_EQ(fileText(ContextStore::stylePath()), "Old body\n");

    put(scratch("cv.txt"), "My resume");
    // The text itself can be read; only storing it fails. That is reported as failed, not as
    // refused or noText.
    const auto upload = uploadNow(scratch("cv.txt"));
    EXPECT_EQ(upload.result, ContextStore::Upload::Result::failed);
    EXPECT_TRUE(upload.message.startsWith("Could not save the resume: ")) << upload.message.toStdString();
    // The fixture's SetUp removes a folder, not a plain file at that path, so the obstacle has to
    // be cleared here.
    QFile::remove(ContextStore::contextDir());

    // A missing vocabulary folder is not made by a save.
    QDir(QFileInfo(ContextStore::stylePath()).absolutePath()).removeRecursively();
    EXPECT_FALSE(ContextStore::save("Context", "New body", &message));
    EXPECT_TRUE(message.startsWith("Could not save: "));
    // A failed save is not rolled back: the context was already written when the style file could
    // not be.
    EXPECT_EQ(fileText(ContextStore::contextPath()), "Context\n");
}

TEST_F(ContextStoreTest, ResumeFromTextAndLimits)
{
    put(scratch("my cv.txt"), "\n  Ten years of cloud work.\nAWS certified.  \n\n");
    auto upload = uploadNow(scratch("my cv.txt"));
    ASSERT_EQ(upload.result, ContextStore::Upload::Result::added);
    EXPECT_EQ(upload.message, "Resume added \u2014 used from the next answer");
    EXPECT_EQ(fileText(ContextStore::resumePath()), "Ten years of cloud work.\nAWS certified.\n");
    EXPECT_EQ(fileText(ContextStore::resumeNamePath()), "my cv.txt");
    // Five words in the first line and two in the second. Only the outer blanks were trimmed; the
    // line break between them stays.
    EXPECT_EQ(ContextStore::resumeLabel(), "my cv.txt \u00B7 7 words");

    // Exactly 12000 user-perceived characters stay whole; 12001 are cut.
    const QString accent = QStringLiteral("e\u0301");
    // One visible character made of two UTF-16 units and three UTF-8 bytes. 12000 of them are
    // 24000 units, so a limit counted with size() would cut this text in half.
    put(scratch("exact.md"), QString(accent).repeated(12000).toUtf8());
    upload = uploadNow(scratch("exact.md"));
    EXPECT_EQ(upload.message, "Resume added \u2014 used from the next answer");
    EXPECT_EQ(fileText(ContextStore::resumePath()), accent.repeated(12000) + "\n");
    put(scratch("long.text"), QString(accent).repeated(12001).toUtf8());
    upload = uploadNow(scratch("long.text"));
    EXPECT_EQ(upload.message, "Resume added (shortened to fit) \u2014 used from the next answer");
    // The closing line break is added after the cut and does not count towards the 12000.
    EXPECT_EQ(fileText(ContextStore::resumePath()), accent.repeated(12000) + "\n");

    // Blank, or not UTF-8: no text, and the resume stays as it was.
    put(scratch("blank.txt"), "   \n\t \n");
    EXPECT_EQ(uploadNow(scratch("blank.txt")).result,
              ContextStore::Upload::Result::noText);
    // A lone 0xE9 is "é" in Latin-1 but an unfinished sequence in UTF-8. The file is turned down
    // rather than kept with a replacement character.
    put(scratch("latin1.txt"), "caf\xe9");
    EXPECT_EQ(uploadNow(scratch("latin1.txt")).result,
              ContextStore::Upload::Result::noText);
    // The name still belongs to the last upload that succeeded, so neither failed one touched it.
    EXPECT_EQ(fileText(ContextStore::resumeNamePath()), "long.text");

    // Without the name file the label says "resume"; the word is always "words".
    QFile::remove(ContextStore::resumeNamePath());
    // The trailing blank must not count as a further word: 250, not 251.
    put(ContextStore::resumePath(), QByteArray("word ").repeated(250));
    EXPECT_EQ(ContextStore::resumeLabel(), "resume \u00B7 250 words");
    put(ContextStore::resumePath(), "single\n");
    EXPECT_EQ(ContextStore::resumeLabel(), "resume \u00B7 1 words");

    EXPECT_EQ(ContextStore::removeResume(), "Resume removed");
    EXPECT_FALSE(QFile::exists(ContextStore::resumePath()));
    EXPECT_EQ(ContextStore::resumeLabel(), "No resume");
    // Removing a resume that is not there is no error and gives the same message.
    EXPECT_EQ(ContextStore::removeResume(), "Resume removed");
    EXPECT_EQ(ContextStore::resumeLabel(), "No resume");
}

// Files a resume cannot come from are refused before they are read, each
// with its own message; the resume on file stays.
TEST_F(ContextStoreTest, HostileResumeFilesAreRefused)
{
    put(scratch("kept.txt"), "Kept resume");
    ASSERT_EQ(uploadNow(scratch("kept.txt")).result, ContextStore::Upload::Result::added);
    using Result = ContextStore::Upload::Result;

    // A pipe named .txt would never end; a link to /dev/zero never stop.
    const QString fifo = scratch("pipe.txt");
    // mkfifo() and QFile::link() both fail when the name is taken, so a leftover is removed first.
    QFile::remove(fifo);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = scratch("zero.txt");
    QFile::remove(zero);
    ASSERT_TRUE(QFile::link("/dev/zero", zero));
    // The missing file goes through the same check, and all three get one message.
    for (const QString& path : {fifo, zero, scratch("missing.txt")}) {
        SCOPED_TRACE(path.toStdString());
        const auto upload = uploadNow(path);
        EXPECT_EQ(upload.result, Result::refused);
        EXPECT_EQ(upload.message, "Parlora can't read that as a file");
        EXPECT_FALSE(upload.information.isEmpty());
    }

    // Larger than a resume file can be (sparse: no disk is used).
    {
        // The inner block closes the file before the upload opens it.
        QFile big(scratch("huge.txt"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(big.resize(200 * 1024 * 1024));
    }
    auto upload = uploadNow(scratch("huge.txt"));
    EXPECT_EQ(upload.result, Result::refused);
    EXPECT_EQ(upload.message, "That file is too large for a resume");
    QFile::remove(scratch("huge.txt"));

    // NUL bytes are not text.
    put(scratch("nul.txt"), QByteArray(4096, '\0'));
    // Zero bytes are valid UTF-8 and are not blanks, so neither the encoding check nor trimming
    // would catch them.
    EXPECT_EQ(uploadNow(scratch("nul.txt")).result, Result::noText);

    // A PDF that opens only with a password says so, not "scanned".
    const QByteArray encrypt = "/Encrypt << /Filter /Standard /V 1 /R 2 /P -4 /O <"
                               + QByteArray(64, 'a') + "> /U <" + QByteArray(64, 'b')
                               + "> >> /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>] ";
    // The page content stays in plain text; the /Encrypt entry in the trailer is what makes a
    // reader ask for a password.
    put(scratch("locked.pdf"), pdfWith("Secret", encrypt));
    upload = uploadNow(scratch("locked.pdf"));
    EXPECT_EQ(upload.result, Result::refused);
    EXPECT_EQ(upload.message, "That PDF is protected with a password");

    EXPECT_EQ(fileText(ContextStore::resumePath()), "Kept resume\n");
}

// The peak resident memory of this process, in kB.
qint64 peakRssKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The line reads like "VmHWM:   12345 kB": dropping the six-character label, trimming and
    // splitting at the blank leaves 12345. The value never falls while the process runs, so the
    // difference of two readings shows how far the peak rose in between.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// One content stream that inflates to 1 GiB, a string that never closes: the
// reader ends at its memory limit and the file is refused, while the app's
// own memory stays where it was and its main thread keeps answering.
TEST_F(ContextStoreTest, InflatingPdfIsRefusedWhileTheAppRuns)
{
    put(scratch("kept.txt"), "Kept resume");
    ASSERT_EQ(uploadNow(scratch("kept.txt")).result, ContextStore::Upload::Result::added);

    const QString bomb = scratch("inflating.pdf");
    // Deflate blocks after a full flush repeat byte for byte, so 1 GiB of
    // content costs one 16 MiB compression.
    const int rc = QProcess::execute(
        "python3",
        {"-c",
         "import sys, zlib\n"
         "c = zlib.compressobj(9)\n"
         "head = c.compress(b'BT /F1 18 Tf 72 720 Td (') + c.flush(zlib.Z_FULL_FLUSH)\n"
         "block = c.compress(b'A' * (1 << 24)) + c.flush(zlib.Z_FULL_FLUSH)\n"
         "stream = head + block * 64 + c.compress(b') Tj ET') + c.flush()\n"
         "objs = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',\n"
         "  b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R'\n"
         "  b' /Resources << /Font << /F1 5 0 R >> >> >>',\n"
         "  b'<< /Length %d /Filter /FlateDecode >>\\nstream\\n' % len(stream) + stream + b'\\nendstream',\n"
         "  b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>']\n"
         "pdf, offs = b'%PDF-1.4\\n', []\n"
         "for i, o in enumerate(objs):\n"
         "  offs.append(len(pdf)); pdf += b'%d 0 obj\\n' % (i + 1) + o + b'\\nendobj\\n'\n"
         "x = len(pdf)\n"
         "pdf += b'xref\\n0 6\\n0000000000 65535 f \\n' + b''.join(b'%010d 00000 n \\n' % o for o in offs)\n"
         "pdf += b'trailer\\n<< /Size 6 /Root 1 0 R >>\\nstartxref\\n%d\\n%%%%EOF\\n' % x\n"
         "open(sys.argv[1], 'wb').write(pdf)\n",
         bomb});
    ASSERT_EQ(rc, 0);
    // The file has to stay small, so that the limits of the reader are tested and not the size
    // check, which has a message of its own.
    ASSERT_LT(QFileInfo(bomb).size(), 2 * 1024 * 1024);

    const qint64 peakBefore = peakRssKb();
    // Rules out the -1 of a failed reading, which would make the growth computed below
    // meaningless.
    ASSERT_GT(peakBefore, 0);
    QElapsedTimer clock;
    qint64 last = 0, longestGap = 0;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        // A blocked main thread delivers no ticks, so a 2 s block shows up as a gap of at least
        // 2000 ms. As last starts at 0, the wait for the first tick counts too.
        longestGap = std::max(longestGap, now - last);
        last = now;
        ++ticks;
    });
    clock.start();
    timer.start();
    const auto upload = uploadNow(bomb);
    timer.stop();

    EXPECT_EQ(upload.result, ContextStore::Upload::Result::refused);
    EXPECT_EQ(upload.message, "This file could not be read");
    EXPECT_TRUE(upload.information.contains("memory")) << upload.information.toStdString();
    // In kB, so 64 MiB. Inflating the 1 GiB in this process would go far beyond that.
    EXPECT_LT(peakRssKb() - peakBefore, 64 * 1024);
    // Without ticks longestGap would stay 0 and the next check would pass without having measured
    // anything.
    EXPECT_GE(ticks, 5);
    EXPECT_LT(longestGap, 1500);
    // The memory limit ends it, well before the CPU limit would.
    EXPECT_LT(clock.elapsed(), ContextStore::kReaderCpuSeconds * 1000 * 3 / 4);
    EXPECT_EQ(fileText(ContextStore::resumePath()), "Kept resume\n");
}

TEST_F(ContextStoreTest, ResumeFromDocuments)
{
    put(scratch("cv.pdf"), pdfWith("Principal engineer at Acme"));
    auto text = ContextStore::extractText(scratch("cv.pdf"));
    ASSERT_TRUE(text);
    // simplified() turns line breaks and runs of blanks into single blanks, so the layout of the
    // extracted page does not matter here.
    EXPECT_EQ(text->simplified(), "Principal engineer at Acme");
    ASSERT_EQ(uploadNow(scratch("cv.pdf")).result,
              ContextStore::Upload::Result::added);
    EXPECT_EQ(ContextStore::resumeLabel(), "cv.pdf \u00B7 4 words");

    // A PDF without text (as a scan holds only pictures), and a broken one.
    put(scratch("scan.pdf"), pdfWith(""));
    EXPECT_EQ(uploadNow(scratch("scan.pdf")).result,
              ContextStore::Upload::Result::noText);
    put(scratch("broken.pdf"), "%PDF-1.4 nothing here");
    // A file that cannot be parsed gives no value at all, which differs from a readable PDF with
    // an empty page.
    EXPECT_FALSE(ContextStore::extractText(scratch("broken.pdf")));

    put(scratch("cv.rtf"),
        "{\\rtf1\\ansi{\\fonttbl{\\f0 Helvetica;}}{\\*\\generator x;}\\f0 Caf\\'e9 "
        "\\b owner\\b0\\par Second \\u8212? line}");
    text = ContextStore::extractText(scratch("cv.rtf"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "Caf\u00e9 owner\nSecond \u2014 line");

    const QString docx = scratch("cv.docx");
    const int rc = QProcess::execute(
        "python3",
        {"-c",
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
         "z.writestr('[Content_Types].xml', '<Types/>')\n"
         "z.writestr('word/document.xml', '<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
         "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>Solutions</w:t></w:r><w:r><w:t "
         "xml:space=\"preserve\"> architect</w:t></w:r></w:p><w:p><w:r><w:t>Ten years</w:t>"
         "</w:r></w:p></w:body></w:document>')\n"
         "z.close()\n",
         docx});
    ASSERT_EQ(rc, 0);
    text = ContextStore::extractText(docx);
    ASSERT_TRUE(text);
    // The two runs of the first paragraph join with nothing added, the blank being the one kept by
    // xml:space; only a new paragraph starts a new line.
    EXPECT_EQ(text->trimmed(), "Solutions architect\nTen years");

    // Other extensions by their content.
    put(scratch("cv.html"), "<html><body><p>Hello <b>there</b></p></body></html>");
    text = ContextStore::extractText(scratch("cv.html"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->trimmed(), "Hello there");
    put(scratch("cv.unknown"), "plain words");
    EXPECT_EQ(ContextStore::extractText(scratch("cv.unknown")).value_or("<none>"), "plain words");
    EXPECT_FALSE(ContextStore::extractText(scratch("missing.txt")));
}

} // namespace

int main(int argc, char** argv)
{
    // Declared first, so it is destroyed last and the folder outlives the application and every
    // test.
    QTemporaryDir home;
    // Must be set before any test runs, because SetUp deletes the context folder and the style
    // file found under the data folder.
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    // Read when the QApplication is constructed, so it has to come before it; the tests then need
    // no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
