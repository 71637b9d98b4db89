// The Auto AI tab's context, style and resume controls on a real X server,
// against the files in a private support folder.
#include "ContextStore.h"
#include "ControlWindowController.h"
#include "ViewBuilders.h"
#include "context_files.h"
#include "event_loop.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Runs `handle` on the next modal dialog of type T once it is up.
template <typename T>
void whenModal(std::function<void(T*)> handle)
{
    // Call this before the click that opens the dialog: a modal dialog can hold that click in an
    // event loop of its own, and only a timer already running gets a turn there.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, handle] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<T*>(w);
            if (dialog && dialog->isVisible()) {
                // Stopped before `handle` runs, because `handle` may itself spin the event loop,
                // and a timer still ticking would then call it a second time. deleteLater is used
                // since this code runs inside the timer's own signal.
                timer->stop();
                timer->deleteLater();
                handle(dialog);
                return;
            }
        }
    });
    timer->start(50);
}

// Types the file's path into the open panel and presses Return, as a user would.
void choose(QFileDialog* panel, const QString& path)
{
    // "fileNameEdit" is the object name inside Qt's own file dialog. A native panel has no such
    // child, and the assertion then ends only this helper, not the test.
    auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(path);
    QTest::keyClick(name, Qt::Key_Return);
}

class ContextWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Wiping the folder keeps a resume or an edited file from reaching the next test. The two
        // files are written before show(), which is when the window reads them.
        QDir(ContextStore::contextDir()).removeRecursively();
        // The heading and the blank line belong to the file only: the style editor is expected to
        // show just "Short answers.", while the context editor shows its whole file, final newline
        // included.
        put(ContextStore::stylePath(), "# Notes for the hub\n\nShort answers.\n");
        put(ContextStore::contextPath(), "We meet Acme.\n");
        c = std::make_unique<ControlWindowController>();
        c->setLocked(false);
        c->show();
        c->tabView->selectTab(c->tabView->indexOf("ai"));
        // Typed keys and focus need an active window. A failure here makes gtest skip the test
        // body.
        ASSERT_TRUE(QTest::qWaitForWindowActive(c->window));
    }
    void TearDown() override { c.reset(); }

    QPushButton* button(const QString& title) const
    {
        // Matches on the title, and passes over a button that has the same title but is not on
        // screen, such as one on a tab that is not selected.
        for (QPushButton* b : c->window->findChildren<QPushButton*>())
            if (b->text() == title && b->isVisible())
                return b;
        return nullptr;
    }
    void edit(QPlainTextEdit* view, const QString& text)
    {
        // With everything selected, the first typed character replaces the old text. Real key
        // events are sent, so the editor reacts as it does to a user.
        view->setFocus();
        view->selectAll();
        QTest::keyClicks(view, text);
    }

    std::unique_ptr<ControlWindowController> c;
};

TEST_F(ContextWindow, EditorsShowTheFilesAndSave)
{
    EXPECT_EQ(c->contextView->toPlainText(), "We meet Acme.\n");
    EXPECT_EQ(c->styleView->toPlainText(), "Short answers.");
    EXPECT_EQ(c->resumeLabel->text(), "No resume");

    edit(c->contextView, "We meet Acme about Connect.");
    QPushButton* save = button("Save");
    ASSERT_NE(save, nullptr);
    // Started before the click, so the elapsed time covers the whole life of the confirmation.
    // Polling in waitFor can only lengthen the measured time, never shorten it.
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(save, Qt::LeftButton);
    // No newline was typed, yet the file ends with one: saving adds it.
    EXPECT_EQ(fileText(ContextStore::contextPath()), "We meet Acme about Connect.\n");
    EXPECT_EQ(c->savedLabel->text(), "Saved \u2014 used from the next answer");
    ASSERT_TRUE(waitFor([&] { return c->savedLabel->text().isEmpty(); }));
    EXPECT_GE(clock.elapsed(), 2900);

    // Save is also Ctrl+S.
    EXPECT_EQ(save->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
    edit(c->styleView, "Bullet points.");
    QTest::mouseClick(save, Qt::LeftButton);
    // The heading was never in the editor, so saving has to put the new text back beneath the one
    // in the file.
    EXPECT_EQ(fileText(ContextStore::stylePath()), "# Notes for the hub\n\nBullet points.\n");

    // Closing the window saves; showing it again reads what is on disk.
    edit(c->contextView, "Closed with this.");
    c->window->close();
    EXPECT_EQ(fileText(ContextStore::contextPath()), "Closed with this.\n");
    // The files change while the window is closed and the controller lives on, so the new text can
    // only come from show() reading them again.
    put(ContextStore::contextPath(), "Edited elsewhere.\n");
    put(ContextStore::stylePath(), "Elsewhere too.\n");
    c->show();
    EXPECT_EQ(c->contextView->toPlainText(), "Edited elsewhere.\n");
    EXPECT_EQ(c->styleView->toPlainText(), "Elsewhere too.");

    // A failed save shows the error and keeps it (once the earlier
    // confirmation's clearing has run).
    ASSERT_TRUE(waitFor([&] { return c->savedLabel->text().isEmpty(); }));
    QFile::remove(ContextStore::contextPath());
    QDir(ContextStore::contextDir()).removeRecursively();
    // A plain file now stands where the folder was, so nothing can be created below that path.
    // Unlike removed write permission, this also stops a test run as root.
    put(ContextStore::contextDir(), "in the way");
    edit(c->contextView, "Cannot be saved.");
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_TRUE(c->savedLabel->text().startsWith("Could not save: ")) << c->savedLabel->text().toStdString();
    const QString failure = c->savedLabel->text();
    // Longer than the 2900 ms a confirmation is required to last, to show that the error is not
    // cleared in the same way.
    QTest::qWait(3500);
    EXPECT_EQ(c->savedLabel->text(), failure);
    // SetUp's removeRecursively() handles only a folder, so a plain file left here would block the
    // next test's files.
    QFile::remove(ContextStore::contextDir());
}

TEST_F(ContextWindow, ResumeUploadAlertAndRemoval)
{
    const QString cv = QDir::temp().filePath("autoai-cv.txt");
    put(cv, "Architect with ten years\n");
    whenModal<QFileDialog>([&](QFileDialog* panel) {
        EXPECT_EQ(panel->windowTitle(), "Choose your resume");
        choose(panel, cv);
    });
    QTest::mouseClick(button("Upload\u2026"), Qt::LeftButton);
    // The file is read in a process of its own; the window waits for it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return c->resumeLabel->text() != "No resume"; }, 10000));
    // "Architect with ten years" gives the 4 words; the name is shown without its folder.
    EXPECT_EQ(c->resumeLabel->text(), "autoai-cv.txt \u00B7 4 words");
    EXPECT_EQ(c->savedLabel->text(), "Resume added \u2014 used from the next answer");
    EXPECT_EQ(fileText(ContextStore::resumePath()), "Architect with ten years\n");

    // A file without text: the alert, and the resume stays.
    const QString blank = QDir::temp().filePath("autoai-blank.txt");
    // Only spaces and a line break: the file is not empty, but it must count as having no text.
    put(blank, "  \n ");
    QString alertText, alertInfo;
    whenModal<QFileDialog>([&](QFileDialog* panel) {
        // Armed before the path is submitted, so the alert is caught whenever it appears. The
        // strings it fills are locals of the test, which waits below until they are set.
        whenModal<QMessageBox>([&](QMessageBox* alert) {
            alertText = alert->text();
            alertInfo = alert->informativeText();
            alert->accept();
        });
        choose(panel, blank);
    });
    QTest::mouseClick(button("Upload\u2026"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alertText.isEmpty(); }, 10000));
    EXPECT_EQ(alertText, "No text found in that file");
    EXPECT_EQ(alertInfo, "If it is a scanned PDF, it holds only pictures of text. Export it as Word or text, "
                         "or copy the text into a .txt file, and upload that.");
    EXPECT_EQ(c->resumeLabel->text(), "autoai-cv.txt \u00B7 4 words");

    // Cancelling the panel changes nothing.
    whenModal<QFileDialog>([](QFileDialog* panel) { panel->reject(); });
    QTest::mouseClick(button("Upload\u2026"), Qt::LeftButton);
    EXPECT_EQ(c->savedLabel->text(), "Resume added \u2014 used from the next answer");

    QTest::mouseClick(button("Remove"), Qt::LeftButton);
    EXPECT_EQ(c->resumeLabel->text(), "No resume");
    EXPECT_EQ(c->savedLabel->text(), "Resume removed");
    EXPECT_FALSE(QFile::exists(ContextStore::resumePath()));
    QFile::remove(cv);
    QFile::remove(blank);
}

} // namespace

int main(int argc, char** argv)
{
    // Must exist before the tests build their first widget. The names set next go into Qt's
    // default settings and data locations, so they too come before any test runs.
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Parlora");
    QCoreApplication::setApplicationName("Parlora");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
