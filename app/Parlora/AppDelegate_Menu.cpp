// The tray item and its menu, the Edit menu, and the file commands behind
// the menu items: vocabulary files, saved transcripts, clean-up, copying the
// transcript, calibration, restarting the server, updates and help.
#include "AppDelegate.h"

#include "AppUpdate.h"
#include "ControlWindowController.h"
#include "Desktop.h"
#include "Resources.h"
#include "Support.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDir>
#include <QDirIterator>
#include <QEvent>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

namespace {

// The application's main menu: never shown; its Edit actions also go to
// every window, as Qt honours a shortcut only on a visible widget.
QPointer<QMenuBar> s_mainMenu;

// Relies on Edit being the first menu of the bar. Before buildEditMenu has run, the list is empty
// and callers add nothing.
QList<QAction*> editActions()
{
    if (!s_mainMenu || s_mainMenu->actions().isEmpty() || !s_mainMenu->actions().first()->menu())
        return {};
    return s_mainMenu->actions().first()->menu()->actions();
}

// Popup menus and a menu bar without a parent are windows to Qt too. They display the actions
// added to them, so without this test the Edit commands would turn up as extra items in the tray
// menu.
bool takesEditActions(QWidget* w)
{
    return w->isWindow() && !qobject_cast<QMenu*>(w) && !qobject_cast<QMenuBar*>(w);
}

// Gives the Edit actions to each window as it is shown.
class EditActionsToWindows : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The type test is what makes the cast below valid. A window shown again gets no
        // duplicates, since QWidget first removes an action it already holds.
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* w = static_cast<QWidget*>(watched);
            if (takesEditActions(w))
                w->addActions(editActions());
        }
        // Never consumes the event, since the filter sits on the application and sees every event
        // of its objects.
        return false;
    }
};

// An action of the control requests, reached by name.
void invokeByName(QObject* target, const char* name)
{
    // The lookup needs the full signature while invokeMethod takes the bare name: "cycleOpacity"
    // is looked up as "cycleOpacity()". Only slots or invokable methods without arguments are
    // found, and for any other name nothing is called.
    const QByteArray signature = QByteArray(name) + "()";
    if (target->metaObject()->indexOfMethod(signature.constData()) >= 0)
        QMetaObject::invokeMethod(target, name);
}

// Sends one of the Edit commands to the widget with the keyboard focus, the
// way the first responder gets them.
void sendToFocus(const char* slot)
{
    // Null when no widget of this application has the keyboard focus; the command is then dropped.
    QWidget* w = QApplication::focusWidget();
    if (!w)
        return;
    const QByteArray signature = QByteArray(slot) + "()";
    // Qt's text widgets have slots with these names. A focused widget without the slot, such as a
    // button, is left alone.
    if (w->metaObject()->indexOfMethod(signature.constData()) >= 0)
        QMetaObject::invokeMethod(w, slot);
}

// Looks at the folder itself and not its subfolders. A folder that does not exist gives an empty
// list, so callers need no check of their own.
QList<QUrl> listFiles(const QString& folder, const QString& extension)
{
    QList<QUrl> files;
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.fileName().startsWith(QLatin1Char('.')))
            continue;
        // The suffix is the part after the last dot, compared with case: "a.b.txt" matches "txt",
        // "NOTES.TXT" does not.
        if (info.suffix() == extension)
            files.append(QUrl::fromLocalFile(info.absoluteFilePath()));
    }
    return files;
}

// Gives "1 saved transcript" but "3 saved transcripts". The noun must form its plural with a plain
// "s".
QString counted(qsizetype n, const char* noun)
{
    return QString::number(n) + QLatin1Char(' ') + QLatin1String(noun) + (n == 1 ? QString() : QStringLiteral("s"));
}

} // namespace

// Null until buildEditMenu has run.
QMenuBar* AppDelegate::mainMenu()
{
    return s_mainMenu;
}

// A count of zero leaves its phrase out. For 2 and 1 the text begins "2 saved transcripts and 1
// voice recording will move to the Trash"; for 0 and 1 it begins "1 voice recording". With both at
// zero it still says that the session will be cleared.
QString AppDelegate::cleanUpMessage(qsizetype transcripts, qsizetype recordings)
{
    QStringList phrases;
    if (transcripts > 0)
        phrases << counted(transcripts, "saved transcript");
    if (recordings > 0)
        phrases << counted(recordings, "voice recording");
    if (phrases.isEmpty())
        return QStringLiteral("There is nothing saved. The current session will be cleared on every device.");
    return phrases.join(QStringLiteral(" and "))
         + QStringLiteral(" will move to the Trash, and the current session will be cleared on every device.");
}

// --- the tray item -------------------------------------------------------------

void AppDelegate::buildMenuBar()
{
    // Leaves the method before any menu item is created, which is why refreshUpdateItem has to
    // allow for a missing updateMenuItem.
    if (config.noMenuBar)
        return;
    auto* item = new QSystemTrayIcon(this);
    statusItem = item;
    setStatusItemTitle(QStringLiteral("\u25CD"));
    item->setToolTip(QStringLiteral("Parlora transcript"));
    auto* menu = new QMenu;
    menu->setToolTipsVisible(true);
    // The menu has no parent and the tray item does not take ownership of it in setContextMenu, so
    // it is tied to the item's life here.
    QObject::connect(item, &QObject::destroyed, menu, &QObject::deleteLater);

    // Adds an item that calls a member function, and returns it so that the caller can make it
    // checkable or give it a shortcut. Having this object as the context ends the connection when
    // the delegate is destroyed.
    auto add = [this, menu](const QString& title, void (AppDelegate::*action)(), const QString& tooltip = {}) {
        QAction* a = menu->addAction(title);
        if (!tooltip.isEmpty())
            a->setToolTip(tooltip);
        if (action)
            QObject::connect(a, &QAction::triggered, this, [this, action] { (this->*action)(); });
        return a;
    };
    // For slots reached by name at the time of the click. The lambda keeps only the pointer, so
    // the name must be a string literal or otherwise outlive the menu. A name that is not found
    // leaves an item that does nothing.
    auto addByName = [this, menu](const QString& title, const char* name, const QString& tooltip = {}) {
        QAction* a = menu->addAction(title);
        if (!tooltip.isEmpty())
            a->setToolTip(tooltip);
        QObject::connect(a, &QAction::triggered, this, [this, name] { invokeByName(this, name); });
        return a;
    };

    add(QStringLiteral("Open Parlora"), &AppDelegate::openControlPanel);
    add(QStringLiteral("Bring Transcript to Front"), &AppDelegate::showWindow);
    addByName(QStringLiteral("Account\u2026"), "openAccountFromMenu",
              QStringLiteral("Sign in, see your plan, buy, or start an AI meeting"));
    menu->addSeparator();
    add(QStringLiteral("Edit Priority Terms\u2026"), &AppDelegate::editPriorityTerms,
        QStringLiteral("The short list of names the speech model listens for first"));
    add(QStringLiteral("Edit Vocabulary\u2026"), &AppDelegate::editVocabulary,
        QStringLiteral("Add your own terms, project names and jargon"));
    add(QStringLiteral("Edit AI Answer Style\u2026"), &AppDelegate::editAnswerStyle,
        QStringLiteral("How Auto AI answers read. Saved edits apply to the next answer."));
    add(QStringLiteral("Open Saved Transcripts"), &AppDelegate::openTranscripts);
    add(QStringLiteral("Copy Transcript"), &AppDelegate::copyTranscript);
    add(QStringLiteral("Voice Calibration\u2026"), &AppDelegate::openCalibration,
        QStringLiteral("Record the script so speech setups can be scored on your voice"));
    add(QStringLiteral("Clean Up All Transcripts\u2026"), &AppDelegate::cleanUpTranscripts,
        QStringLiteral("Clear the session on every device and move saved transcripts and recordings to the Trash"));
    add(QStringLiteral("Restart Server"), &AppDelegate::restartServer, QStringLiteral("Apply vocabulary edits"));
    // There are three outcomes: a disabled note when updates are enabled but not available, a
    // working item when both hold, and no item at all when updates are not enabled. Only the
    // second sets updateMenuItem.
    if (AppUpdate::enabled() && !AppUpdate::available()) {
        // No key to check updates with: none is offered.
        menu->addAction(QStringLiteral("Updates are not available in this build"))->setEnabled(false);
    } else if (AppUpdate::enabled()) {
        updateMenuItem = menu->addAction(QStringLiteral("Check for Updates"));
        // One item serves all stages, so the state is read at the click: a ready version is
        // installed, a download in progress is left to run, and otherwise a check is requested.
        QObject::connect(updateMenuItem, &QAction::triggered, this, [this] {
            if (appUpdate->readyVersion())
                installUpdateNow();
            else if (!appUpdate->progress)
                checkForUpdates();
        });
        // The callback is a plain function kept in appUpdate, not a Qt connection, so it does not
        // end with this object by itself. The guarded pointer makes a late call harmless.
        QPointer<AppDelegate> weak(this);
        appUpdate->onChange = [weak] {
            if (weak)
                weak->refreshUpdateItem();
        };
    }

    // "&&" is a literal ampersand in a menu title.
    QMenu* help = menu->addMenu(QStringLiteral("Help && Support"));
    help->setToolTipsVisible(true);
    QObject::connect(help->addAction(QStringLiteral("Frequently Asked Questions")), &QAction::triggered,
                     this, &AppDelegate::openFAQ);
    QObject::connect(help->addAction(QStringLiteral("Email Support\u2026")), &QAction::triggered, this,
                     &AppDelegate::contactSupport);
    QObject::connect(help->addAction(QStringLiteral("Privacy Policy")), &QAction::triggered, this,
                     &AppDelegate::openPrivacy);
    QObject::connect(help->addAction(QStringLiteral("Terms of Service")), &QAction::triggered, this,
                     &AppDelegate::openTerms);
    menu->addSeparator();

    clickThroughMenuItem = add(QStringLiteral("Click-through"), &AppDelegate::toggleClickThrough);
    clickThroughMenuItem->setCheckable(true);
    // The tick is set from the current setting. setChecked does not emit triggered, so this does
    // not run the toggle.
    clickThroughMenuItem->setChecked(clickThrough);
    screenShareMenuItem = add(QStringLiteral("Show in Screen Share"), &AppDelegate::toggleScreenShare,
                              QStringLiteral("Let people see the transcript window when you share your screen"));
    screenShareMenuItem->setCheckable(true);
    screenShareMenuItem->setChecked(showInScreenShare);
    addByName(QStringLiteral("Cycle Background"), "cycleOpacity");
    menu->addSeparator();
    add(QStringLiteral("Clear Transcript"), &AppDelegate::clearTranscript);
    menu->addSeparator();
    QAction* quit = add(QStringLiteral("Quit Parlora"), &AppDelegate::quitApp);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    item->setContextMenu(menu);
    // A left click opens the same menu, as the menu-bar item does.
    QObject::connect(item, &QSystemTrayIcon::activated, menu, [menu](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click; the other reasons are ignored here. A menu that is already
        // open is not popped up a second time.
        if (reason == QSystemTrayIcon::Trigger && !menu->isVisible())
            menu->popup(QCursor::pos());
    });
    item->show();
}

void AppDelegate::buildEditMenu()
{
    // The old bar takes its menu and actions with it, and a destroyed QAction leaves the widgets
    // it was added to. A second call therefore does not leave two sets of shortcuts on the open
    // windows.
    delete s_mainMenu;
    s_mainMenu = new QMenuBar;
    QMenu* edit = s_mainMenu->addMenu(QStringLiteral("Edit"));
    struct Command {
        const char* title;
        const char* slot;
        QKeySequence keys;
    };
    // The second column must match the slot names of Qt's text widgets exactly, since sendToFocus
    // looks them up by name. The row with a null title becomes a separator.
    const Command commands[] = {
        {"Undo", "undo", QKeySequence(Qt::CTRL | Qt::Key_Z)},
        {"Redo", "redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)},
        {nullptr, nullptr, {}},
        {"Cut", "cut", QKeySequence(Qt::CTRL | Qt::Key_X)},
        {"Copy", "copy", QKeySequence(Qt::CTRL | Qt::Key_C)},
        {"Paste", "paste", QKeySequence(Qt::CTRL | Qt::Key_V)},
        {"Select All", "selectAll", QKeySequence(Qt::CTRL | Qt::Key_A)},
    };
    for (const Command& c : commands) {
        if (!c.title) {
            edit->addSeparator();
            continue;
        }
        QAction* a = edit->addAction(QLatin1String(c.title));
        // Text fields take these keys first; the menu sends the command to
        // whichever widget has the focus.
        a->setShortcut(c.keys);
        // The shortcut works whichever of the application's windows is active, provided the action
        // is on a visible widget.
        a->setShortcutContext(Qt::ApplicationShortcut);
        a->setData(QByteArray(c.slot));
        // Copied out because the lambda outlives the commands array. The pointer stays valid, as
        // it points to a string literal.
        const char* slot = c.slot;
        QObject::connect(a, &QAction::triggered, qApp, [slot] { sendToFocus(slot); });
    }
    // Covers the windows that exist already; the filter below covers those shown later.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (takesEditActions(w))
            w->addActions(editActions());
    }
    // Installed once however often the menu is rebuilt. The filter asks editActions for the list
    // at each show event, so it hands out the actions of the newest menu.
    static QPointer<EditActionsToWindows> filter;
    if (!filter) {
        filter = new EditActionsToWindows(qApp);
        qApp->installEventFilter(filter);
    }
}

void AppDelegate::refreshUpdateItem()
{
    if (!updateMenuItem)
        return;
    // A ready version goes before a download in progress. Without one, a progress of 40 shows
    // "Downloading update… 40%" and disables the item until the state changes.
    if (const auto ready = appUpdate->readyVersion()) {
        updateMenuItem->setText(QStringLiteral("Restart to Update to ") + *ready);
        updateMenuItem->setEnabled(true);
    } else if (appUpdate->progress) {
        updateMenuItem->setText(QStringLiteral("Downloading update\u2026 ") + QString::number(*appUpdate->progress)
                                + QStringLiteral("%"));
        updateMenuItem->setEnabled(false);
    } else {
        updateMenuItem->setText(QStringLiteral("Check for Updates"));
        updateMenuItem->setEnabled(true);
    }
}

// --- menu actions -------------------------------------------------------------------

void AppDelegate::openControlPanel()
{
    if (control)
        control->show();
}

void AppDelegate::editPriorityTerms()
{
    openVocabularyFile(QStringLiteral("prompt-terms.txt"));
}

void AppDelegate::editVocabulary()
{
    openVocabularyFile(QStringLiteral("default.txt"));
}

void AppDelegate::editAnswerStyle()
{
    openVocabularyFile(QStringLiteral("answer-style.txt"));
}

void AppDelegate::openVocabularyFile(const QString& name)
{
    // Seeding comes first so that the starting files can be there to open. If the named file is
    // still absent, the folder opens instead.
    Resources::seedVocabularyIfNeeded();
    const QString folder = Resources::supportDir() + QStringLiteral("/vocabulary");
    const QString file = folder + QLatin1Char('/') + name;
    openWithDesktop(QFileInfo::exists(file) ? file : folder);
}

void AppDelegate::openTranscripts()
{
    const QString folder = Resources::supportDir() + QStringLiteral("/transcripts");
    // Done before opening, so that there can be a folder to show even when no transcript has been
    // saved yet.
    Resources::makePrivateDir(folder);  // a failure is ignored
    openWithDesktop(folder);
}

void AppDelegate::openWithDesktop(const QString& path)
{
    // The path is captured by value because the callback may run after this method has returned
    // and the caller's string is gone.
    Desktop::openPath(path, [path] {
        QMessageBox alert;
        alert.setIcon(QMessageBox::Warning);
        alert.setWindowTitle(QStringLiteral("Parlora"));
        alert.setText(QFileInfo(path).isDir() ? QStringLiteral("Couldn't open the folder")
                                              : QStringLiteral("Couldn't open the file"));
        alert.setInformativeText(QStringLiteral("No application on this desktop opened ") + path
                                 + QStringLiteral(". Open it with an application of your choice."));
        alert.setTextInteractionFlags(Qt::TextSelectableByMouse);
        alert.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        alert.exec();
    });
}

// Reads the folder afresh on every call, as calibrationRecordings does, so two calls can give
// different lists.
QList<QUrl> AppDelegate::savedTranscripts()
{
    return listFiles(Resources::supportDir() + QStringLiteral("/transcripts"), QStringLiteral("txt"));
}

QList<QUrl> AppDelegate::calibrationRecordings()
{
    return listFiles(Resources::supportDir() + QStringLiteral("/calibration/recordings"), QStringLiteral("wav"));
}

void AppDelegate::openCalibration()
{
    // The running hub's own port: when the configured one was taken, the
    // hub listens elsewhere, and another program may hold the configured one.
    const int port = hubPort.value_or(config.port);
    Desktop::openUrl(QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(port) + QStringLiteral("/c")));
}

void AppDelegate::cleanUpTranscripts()
{
    QMessageBox alert;
    alert.setIcon(QMessageBox::Warning);
    alert.setWindowTitle(QStringLiteral("Parlora"));
    alert.setText(QStringLiteral("Clean up all transcripts?"));
    alert.setInformativeText(cleanUpMessage(savedTranscripts().size(), calibrationRecordings().size()));
    QPushButton* confirm = alert.addButton(QStringLiteral("Clean Up"), QMessageBox::DestructiveRole);
    QPushButton* cancel = alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return confirms and Escape cancels.
    alert.setDefaultButton(confirm);
    alert.setEscapeButton(cancel);
    alert.setWindowFlag(Qt::WindowStaysOnTopHint);
    // Shown before exec so that raise and activateWindow act on a visible window; exec then waits
    // for the answer.
    alert.show();
    alert.raise();
    alert.activateWindow();
    alert.exec();
    // Anything other than the confirm button, closing the box included, changes nothing.
    if (alert.clickedButton() != confirm)
        return;
    // Set before the request goes out, because the hub's answer reaches finishCleanup through
    // hubDidClearSession, and that does nothing while the flag is false.
    cleanupPending = true;
    if (connection)
        connection->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("clear-session")}});
    QPointer<AppDelegate> weak(this);
    // Completes the clean-up even when there is no connection or no answer within a second.
    QTimer::singleShot(1000, this, [weak] {
        if (weak)
            weak->finishCleanup();
    });
}

void AppDelegate::finishCleanup()
{
    // Reached from both the timer and the hub's clear event. The first call resets the flag and
    // does the work, the second returns here, and a session cleared in some other way moves no
    // files.
    if (!cleanupPending)
        return;
    cleanupPending = false;
    // Listed again and not carried over from the question, so a transcript saved while the box was
    // open moves too. The number moved can therefore differ from the number shown.
    const QList<QUrl> files = savedTranscripts() + calibrationRecordings();
    for (const QUrl& url : files)
        QFile::moveToTrash(url.toLocalFile());  // a file that cannot move is skipped
    clearTranscript();
    // Comes last so that this is the message left showing when the method ends.
    setStatusLine(QStringLiteral("Transcripts cleaned up"), std::nullopt);
}

void AppDelegate::copyTranscript()
{
    // Entries are joined in transcript order by single line breaks. An AI entry takes at least two
    // lines, the question after "AI ▸" and then the answer. A kind the switch does not name adds
    // nothing, and the partial text is not copied.
    QStringList texts;
    for (const TranscriptEntry& entry : transcript.entries) {
        switch (entry.kind) {
        case TranscriptEntry::Kind::line:
        case TranscriptEntry::Kind::snippet:
            texts << entry.text;
            break;
        case TranscriptEntry::Kind::ai:
            texts << QStringLiteral("AI \u25B8 ") + entry.question + QLatin1Char('\n') + entry.answer;
            break;
        }
    }
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    // An empty transcript still replaces what was on the clipboard, with empty text.
    clipboard->setText(texts.join(QLatin1Char('\n')));
}

void AppDelegate::restartServer()
{
    setControlWaiting(QStringLiteral("Restarting local server\u2026"));
    if (hub)
        hub->restart();
}

// The check is not made here: the request goes over the viewer connection, and update messages
// come back through hubDidReceiveUpdate. Without a connection nothing is sent.
void AppDelegate::checkForUpdates()
{
    if (connection)
        connection->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("check-update")}});
}

void AppDelegate::installUpdateNow()
{
    // Set before the install is prepared, so that it already holds when the application starts to
    // quit. It is taken back if installOnExit reports failure, since the app then keeps running.
    updateRelaunching = true;
    if (appUpdate->installOnExit(true)) {
        // quit only asks the event loop to end and comes back at once, so the return is needed to
        // keep the failure message from showing.
        QCoreApplication::quit();
        return;
    }
    updateRelaunching = false;
    showUpdateFailure();
}

void AppDelegate::showUpdateFailure()
{
    QMessageBox alert;
    alert.setWindowTitle(QStringLiteral("Parlora"));
    alert.setText(QStringLiteral("Couldn't install the update here"));
    alert.setInformativeText(QStringLiteral("Download the latest Parlora from ") + Support::downloadPageForUsers()
                             + QStringLiteral(" and replace the app folder where you installed it."));
    QPushButton* download = alert.addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
    alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(download);
    alert.exec();
    // The page opens only on the download button; Cancel or closing the box leaves the app running
    // as before.
    if (alert.clickedButton() == download)
        Support::open(QStringLiteral("/download"));
}

void AppDelegate::openFAQ()
{
    Support::open(QStringLiteral("/faq"));
}

void AppDelegate::contactSupport()
{
    // Unlike the neighbouring help commands, which open a fixed page, this one passes on the
    // account state and the hub status.
    Support::contact(accountState, hubStatusForSupport);
}

void AppDelegate::openPrivacy()
{
    Support::open(QStringLiteral("/privacy"));
}

void AppDelegate::openTerms()
{
    Support::open(QStringLiteral("/terms"));
}
