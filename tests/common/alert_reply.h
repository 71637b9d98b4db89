#pragma once

// Answers the next modal alert: records its texts, icon and buttons, then
// presses the button with the given title (the first one when none is
// given), or closes the alert when it has no such button.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTimer>

struct AlertReply {
    QString text, informative, pressed;
    QStringList buttons;
    QString defaultButton;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool seen = false;

    QTimer* poll = new QTimer(qApp);
    ~AlertReply() { delete poll; }

    explicit AlertReply(const QString& press = {})
    {
        poll->setInterval(20);
        QObject::connect(poll, &QTimer::timeout, qApp, [this, press] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            poll->stop();
            seen = true;
            text = box->text();
            informative = box->informativeText();
            icon = box->icon();
            for (QAbstractButton* b : box->buttons())
                buttons << b->text();
            if (box->defaultButton())
                defaultButton = box->defaultButton()->text();
            for (QAbstractButton* b : box->buttons()) {
                if (press.isEmpty() || b->text() == press) {
                    pressed = b->text();
                    b->click();
                    return;
                }
            }
            box->reject();
        });
        poll->start();
    }
};
