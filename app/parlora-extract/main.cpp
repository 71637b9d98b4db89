// parlora-extract FILE: the text of a resume file on standard output as
// UTF-8, trimmed and at most the resume's length. The app runs it with limits
// on memory and time, so a hostile document costs this process, not the app.
// Exit status: 0 the whole text, 3 the text shortened to fit, 4 no text,
// 5 a PDF that opens only with a password, 2 wrong use.
#include "ResumeText.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: parlora-extract FILE\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const ResumeText::Read read = ResumeText::read(QFile::decodeName(argv[1]));
    switch (read.kind) {
    case ResumeText::Read::Kind::noText:
        return 4;
    case ResumeText::Read::Kind::locked:
        return 5;
    case ResumeText::Read::Kind::text:
        break;
    }
    const QByteArray bytes = read.text.toUtf8();
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size())
        || std::fflush(stdout) != 0)
        return 1;
    return read.cut ? 3 : 0;
}
