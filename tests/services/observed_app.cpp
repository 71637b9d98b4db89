// The app exactly as shipped, with one addition for scripted end-to-end
// runs: what its overlay shows (status line, dot colour, transcript text),
// with the hub state, the number of entries and the text of an alert that
// is up, is written as JSON five times a second to the file PARLORA_TEST_STATE names (0600). Test-only:
// the shipped program has no such output.
#include "AppDelegate.h"
#include "AppMain.h"

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QSaveFile>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv)
{
    const QString path = qEnvironmentVariable("PARLORA_TEST_STATE");
    return runParlora(argc, argv, [path](AppDelegate& d) {
        if (path.isEmpty())
            return;
        auto* timer = new QTimer(&d);
        QObject::connect(timer, &QTimer::timeout, &d, [&d, path] {
            QJsonObject state;
            state[QStringLiteral("status")] = d.statusLabel ? d.statusLabel->text() : QString();
            state[QStringLiteral("dot")] =
                d.dot ? d.dot->property("fillColor").value<QColor>().name() : QString();
            state[QStringLiteral("text")] = d.textView ? d.textView->toPlainText() : QString();
            state[QStringLiteral("hub")] = d.hubStatusForSupport;
            state[QStringLiteral("entries")] = int(d.transcript.entries.size());
            if (const auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                state[QStringLiteral("alert")] = box->text();
            QSaveFile out(path);
            if (out.open(QIODevice::WriteOnly)) {
                out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                out.write(QJsonDocument(state).toJson(QJsonDocument::Compact));
                out.commit();
            }
        });
        timer->start(200);
    });
}
