// `--snapshot-control <folder>` on a real X server: the app writes a picture
// of every tab and account form, prints the window's content size and ends
// without starting a hub.
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Whether the colour is near the brand mark's gradient (blue-violet).
bool brandLike(QRgb c)
{
    return qBlue(c) > 200 && qRed(c) > 70 && qRed(c) < 180 && qGreen(c) < 100;
}

TEST(Snapshot, WritesEveryTabAndTheContentSize)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("pictures");
    ASSERT_TRUE(QDir().mkpath(folder));

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("XDG_DATA_HOME", dir.filePath("data"));
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(PARLORA_BIN), {"--no-menubar", "--snapshot-control", folder});
    ASSERT_TRUE(app.waitForStarted(10000));
    ASSERT_TRUE(app.waitForFinished(90000)) << "the app did not end by itself";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    const QString out = QString::fromUtf8(app.readAllStandardOutput());
    const QString err = QString::fromUtf8(app.readAllStandardError());
    EXPECT_FALSE(err.contains("[hub]")) << err.toStdString();

    const QRegularExpression line(QString::fromUtf8("^window content size: (\\d+)\u00D7(\\d+)$"),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch size = line.match(out);
    ASSERT_TRUE(size.hasMatch()) << out.toStdString();
    const int width = size.captured(1).toInt(), height = size.captured(2).toInt();
    EXPECT_EQ(width, 540);
    EXPECT_GT(height, 200);

    QStringList expected = {"control-phone.png", "control-ai.png", "control-plans.png",
                            "control-account.png", "control-settings.png"};
    const QStringList written = QDir(folder).entryList(QDir::Files, QDir::Name);
    const QStringList forms = {"control-account-signup.png", "control-account-forgot.png",
                               "control-account-code.png"};
    if (written.contains(forms[0]))
        expected += forms;
    QStringList sortedExpected = expected;
    sortedExpected.sort();
    EXPECT_EQ(written, sortedExpected);

    QList<QImage> pictures;
    for (const QString& name : expected) {
        SCOPED_TRACE(name.toStdString());
        QImage picture(QDir(folder).filePath(name));
        ASSERT_FALSE(picture.isNull());
        // Pictures at the screen's pixel ratio; Xvfb's is 1. The window is
        // as wide as its content; a taller account form makes it taller.
        EXPECT_EQ(picture.width(), width);
        EXPECT_GT(picture.height(), 200);
        if (!pictures.isEmpty() && !name.startsWith("control-account-"))
            EXPECT_EQ(picture.size(), pictures[0].size());
        pictures.append(picture);

        // The brand mark: gradient square at the header's left with white
        // waveform bars across its middle.
        int brand = 0, white = 0;
        for (int y = 14; y < 64; ++y)
            for (int x = 20; x < 60; ++x) {
                const QRgb c = picture.pixel(x, y);
                brand += brandLike(c);
                white += qRed(c) > 240 && qGreen(c) > 240 && qBlue(c) > 240;
            }
        EXPECT_GT(brand, 900);
        EXPECT_GT(white, 60);
    }
    // The size printed is the window's after the last picture.
    EXPECT_EQ(pictures.last().height(), height);
    // Each tab draws its own page.
    for (int i = 1; i < pictures.size(); ++i)
        EXPECT_NE(pictures[i], pictures[0]) << expected[i].toStdString();
}

} // namespace
