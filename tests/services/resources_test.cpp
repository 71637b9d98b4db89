// Resource root, engine paths, support folder and vocabulary seeding, seen
// from a probe program started from real folder layouts.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

const QString kProbe = QStringLiteral(SERVICES_PROBE);
const QString kVocab = QStringLiteral(SERVICES_VOCAB_DIR);
const QString kFixtures = QStringLiteral(SERVICES_FIXTURES_DIR);
const QStringList kNames = {"default.txt", "corrections.txt", "prompt-terms.txt", "answer-style.txt"};

class ResourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        t = QFileInfo(tmp.path()).canonicalFilePath();
        QDir().mkpath(t + "/cwd");
    }

    // Places a copy of the probe at `rel` under the temp folder.
    QString placeProbe(const QString& rel) {
        const QString path = t + "/" + rel;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(kProbe, path));
        return path;
    }

    void touch(const QString& rel, const QByteArray& data = {}) { writeFile(t + "/" + rel, data); }

    QString run(const QString& program, const QString& what) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", t + "/data");
        env.insert("HOME", t + "/home");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.remove("DISPLAY");
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(t + "/cwd");
        p.start(program, {what});
        EXPECT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    QTemporaryDir tmp;
    QString t;
};

}  // namespace

TEST_F(ResourcesTest, RootIsTheNearestOfTheProgramsFolderAndFiveAncestorsHoldingTheHubScript) {
    // Levels above the program's folder at which hub/server.js lies.
    struct Case { int levels; bool found; } cases[] = {{0, true}, {3, true}, {5, true}, {6, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levels);
        const QString base = QStringLiteral("l%1").arg(c.levels);
        QString rel = base;
        for (int i = 0; i < c.levels; ++i) rel += QStringLiteral("/d%1").arg(i);
        const QString probe = placeProbe(rel + "/probe");
        touch(base + "/hub/server.js");
        EXPECT_EQ(run(probe, "root"), c.found ? t + "/" + base : t + "/cwd");
    }
}

TEST_F(ResourcesTest, NearestAncestorWinsAndHubScriptNeedNotBeExecutable) {
    const QString probe = placeProbe("a/b/c/probe");
    touch("a/hub/server.js");
    touch("a/b/hub/server.js");
    QFile(t + "/a/b/hub/server.js").setPermissions(QFile::ReadOwner);
    EXPECT_EQ(run(probe, "root"), t + "/a/b");
}

TEST_F(ResourcesTest, SymlinkedProgramSearchesFromItsTargetButFindsTheAsrEngineBesideTheLink) {
    placeProbe("real/x/y/probe");
    touch("real/hub/server.js");
    QDir().mkpath(t + "/links");
    ASSERT_TRUE(QFile::link(t + "/real/x/y/probe", t + "/links/probe"));
    EXPECT_EQ(run(t + "/links/probe", "root"), t + "/real");
    // No engine under the root: beside the unresolved program path, even
    // though nothing is there.
    EXPECT_EQ(run(t + "/links/probe", "asr"), t + "/links/tolvan-asr");
    touch("real/tolvan-asr");
    EXPECT_EQ(run(t + "/links/probe", "asr"), t + "/real/tolvan-asr");
}

TEST_F(ResourcesTest, AppFolderResourcesAreTheRootAndNameTheSupportFolder) {
    const QString probe = placeProbe("My.app/Contents/MacOS/Parlora");
    touch("My.app/Contents/Resources/hub/server.js");
    // A hub script nearer the program must not win over the app folder's.
    touch("My.app/Contents/MacOS/hub/server.js");
    EXPECT_EQ(run(probe, "root"), t + "/My.app/Contents/Resources");

    // No Info.plist, or one without a bundle name: "Parlora".
    EXPECT_EQ(run(probe, "support"), t + "/data/Parlora");
    EXPECT_TRUE(QFileInfo(t + "/data/Parlora").isDir());
    touch("My.app/Contents/Info.plist",
          "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
          "<key>CFBundleIdentifier</key><string>com.example.x</string></dict></plist>\n");
    EXPECT_EQ(run(probe, "support"), t + "/data/Parlora");
    touch("My.app/Contents/Info.plist",
          "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
          "<key>Other</key><dict><key>CFBundleName</key><string>Nested</string></dict>"
          "<key>CFBundleName</key><string>Meeting Notes</string></dict></plist>\n");
    EXPECT_EQ(run(probe, "support"), t + "/data/Meeting Notes");
    EXPECT_TRUE(QFileInfo(t + "/data/Meeting Notes").isDir());
}

TEST_F(ResourcesTest, AppFolderWithoutTheHubScriptFallsBackToTheSearch) {
    const QString probe = placeProbe("Q.app/Contents/MacOS/Parlora");
    QDir().mkpath(t + "/Q.app/Contents/Resources");
    touch("Q.app/hub/server.js");
    EXPECT_EQ(run(probe, "root"), t + "/Q.app");
}

TEST_F(ResourcesTest, SeedingRestoresMissingFilesKeepsEditsAndReplacesOnlyEarlierShippedAnswerStyles) {
    const QString probe = placeProbe("app/probe");
    touch("app/hub/server.js");
    QDir().mkpath(t + "/app/vocabulary");
    for (const QString& n : kNames) ASSERT_TRUE(QFile::copy(kVocab + "/" + n, t + "/app/vocabulary/" + n));
    const QString user = t + "/data/Parlora/vocabulary/";

    // First seeding copies every shipped file.
    run(probe, "seed");
    for (const QString& n : kNames) EXPECT_EQ(readAll(user + n), readAll(kVocab + "/" + n)) << n.toStdString();

    const QByteArray v1 = readAll(kFixtures + "/answer-style-v1.txt");
    const QByteArray v2 = readAll(kFixtures + "/answer-style-v2.txt");
    ASSERT_FALSE(v1.isEmpty());
    ASSERT_FALSE(v2.isEmpty());
    QByteArray v1Edited = v1;
    v1Edited[5] = v1Edited[5] == 'x' ? 'y' : 'x';

    struct Case { const char* what; QByteArray answerStyle; bool replaced; } cases[] = {
        {"earlier version 1", v1, true},
        {"earlier version 2", v2, true},
        {"version 1 with one character changed", v1Edited, false},
        {"the user's own text", "Be brief.\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(user + "answer-style.txt", c.answerStyle);
        run(probe, "seed");
        EXPECT_EQ(readAll(user + "answer-style.txt"),
                  c.replaced ? readAll(kVocab + "/answer-style.txt") : c.answerStyle);
    }

    // A deleted file comes back; an emptied or edited one stays as it is.
    QFile::remove(user + "default.txt");
    writeFile(user + "corrections.txt", "");
    writeFile(user + "prompt-terms.txt", "Parlora\n");
    run(probe, "seed");
    EXPECT_EQ(readAll(user + "default.txt"), readAll(kVocab + "/default.txt"));
    EXPECT_TRUE(QFileInfo::exists(user + "corrections.txt"));
    EXPECT_EQ(readAll(user + "corrections.txt"), QByteArray());
    EXPECT_EQ(readAll(user + "prompt-terms.txt"), QByteArray("Parlora\n"));
    EXPECT_TRUE(QFileInfo(user + "default.txt").isWritable());
    // The support folder and the user's copies are private to the user.
    for (const QString& dir : {t + "/data/Parlora", user}) {
        SCOPED_TRACE(dir.toStdString());
        EXPECT_EQ(QFileInfo(dir).permissions() & 0x0FFF,
                  QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    }
    EXPECT_EQ(QFileInfo(user + "default.txt").permissions() & 0x0FFF,
              QFile::ReadUser | QFile::WriteUser);

    // Seeding again changes nothing.
    QMap<QString, QPair<QByteArray, QDateTime>> before;
    for (const QString& n : kNames) before[n] = {readAll(user + n), QFileInfo(user + n).lastModified()};
    run(probe, "seed");
    for (const QString& n : kNames) {
        EXPECT_EQ(readAll(user + n), before[n].first);
        EXPECT_EQ(QFileInfo(user + n).lastModified(), before[n].second);
    }

    // A shipped file that is missing leaves the user's file missing.
    QFile::remove(t + "/app/vocabulary/prompt-terms.txt");
    QFile::remove(user + "prompt-terms.txt");
    run(probe, "seed");
    EXPECT_FALSE(QFileInfo::exists(user + "prompt-terms.txt"));
}

TEST_F(ResourcesTest, NodeShippedInTheAppFolderComesFirstWhenExecutable) {
    const QString probe = placeProbe("N.app/Contents/MacOS/Parlora");
    const QString bundled = t + "/N.app/Contents/Resources/node/bin/node";
    QDir().mkpath(QFileInfo(bundled).absolutePath());
    const QString system = run(probe, "node");
    EXPECT_NE(system, "none");
    EXPECT_NE(system, bundled);
    touch("N.app/Contents/Resources/node/bin/node", "#!/bin/sh\n");
    EXPECT_EQ(run(probe, "node"), system) << "not executable: skipped";
    QFile(bundled).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(run(probe, "node"), bundled);
}
