// The meeting context, answer style and resume files behind the Auto AI tab;
// the files themselves are ContextStore's.
#include "ControlWindowController.h"

#include "ContextStore.h"
#include "ViewBuilders.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>

namespace {

constexpr int kSavedClearMs = 3000;
const QString kResumeUploadName = QStringLiteral("resumeUpload");

} // namespace

// Fills both editors from the stored files, replacing what they hold, so edits that have not been
// saved are lost when this is called.
void ControlWindowController::loadContextFiles()
{
    const ContextStore::Loaded loaded = ContextStore::load();
    if (contextView)
        contextView->setPlainText(loaded.context);
    if (styleView)
        styleView->setPlainText(loaded.styleBody);
    refreshResumeLabel();
}

// Returns true when the caller may go on, which includes having nothing to save. On failure it
// shows the store's message and returns false; on success it shows nothing and leaves the wording
// to the caller.
bool ControlWindowController::saveContext()
{
    // Without the editors there is nothing of the user's to save.
    if (!contextView || !styleView)
        return true;
    QString message;
    if (ContextStore::save(contextView->toPlainText(), styleView->toPlainText(), &message))
        return true;
    if (savedLabel)
        savedLabel->setText(message);
    return false;
}

void ControlWindowController::saveContextPressed()
{
    if (!saveContext())
        return;
    if (savedLabel)
        savedLabel->setText(QStringLiteral("Saved \u2014 used from the next answer"));
    // The timer has no context object, so it can fire after the controller has gone. The flag is
    // tested first in the lambda, before savedLabel is read through this.
    std::weak_ptr<bool> weak = alive;
    QTimer::singleShot(kSavedClearMs, Qt::PreciseTimer, [this, weak] {
        if (weak.lock() && savedLabel)
            savedLabel->clear();
    });
}

void ControlWindowController::uploadResume()
{
    if (window) {
        window->raise();
        window->activateWindow();
    }
    QFileDialog panel(window, QStringLiteral("Choose your resume"));
    panel.setFileMode(QFileDialog::ExistingFile);
    panel.setAcceptMode(QFileDialog::AcceptOpen);
    panel.setNameFilter(QStringLiteral("Resume (*.pdf *.rtf *.txt *.text *.docx *.doc *.md)"));
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return;
    const QString path = panel.selectedFiles().constFirst();

    // A file chosen while another is still being read replaces it.
    if (window) {
        if (QObject* earlier = window->findChild<QObject*>(kResumeUploadName, Qt::FindDirectChildrenOnly))
            delete earlier;
    }
    std::weak_ptr<bool> weak = alive;
    QObject* job = ContextStore::uploadResume(path, window, [this, weak](const ContextStore::Upload& upload) {
        if (weak.lock())
            resumeUploaded(upload);
    });
    job->setObjectName(kResumeUploadName);
}

void ControlWindowController::resumeUploaded(const ContextStore::Upload& upload)
{
    switch (upload.result) {
    case ContextStore::Upload::Result::noText: {
        QMessageBox alert(window);
        alert.setIcon(QMessageBox::Warning);
        alert.setText(ContextStore::noTextMessage());
        alert.setInformativeText(ContextStore::noTextInformation());
        alert.exec();
        return;
    }
    case ContextStore::Upload::Result::refused: {
        QMessageBox alert(window);
        alert.setIcon(QMessageBox::Warning);
        alert.setText(upload.message);
        alert.setInformativeText(upload.information);
        alert.exec();
        return;
    }
    case ContextStore::Upload::Result::failed:
        if (savedLabel)
            savedLabel->setText(upload.message);
        return;
    case ContextStore::Upload::Result::added:
        refreshResumeLabel();
        if (savedLabel)
            savedLabel->setText(upload.message);
        return;
    }
}

// The label is read back from the store after the removal, so it shows what is stored now,
// whatever the message says.
void ControlWindowController::removeResume()
{
    const QString message = ContextStore::removeResume();
    refreshResumeLabel();
    if (savedLabel)
        savedLabel->setText(message);
}

void ControlWindowController::refreshResumeLabel()
{
    if (resumeLabel)
        resumeLabel->setText(ContextStore::resumeLabel());
}
