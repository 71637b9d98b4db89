// The Phone tab: QR code of the recorder link, pairing code, the link, copy
// buttons and the certificate hint.
#include "ControlWindowController.h"

#include "TextFormatting.h"
#include "ViewBuilders.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <qrencode.h>

#include <memory>

namespace {

constexpr int kQuietZone = 1; // modules of white around the symbol

} // namespace

std::optional<QImage> ControlWindowController::qrCode(const QString& text, int side)
{
    if (side <= 0)
        return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    if (QString::fromUtf8(bytes) != text)
        return std::nullopt;
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        QRcode_free);
    if (!code || code->width <= 0)
        return std::nullopt;

    // Black modules on white, scaled to `side` with hard module edges.
    const int modules = code->width + 2 * kQuietZone;
    QImage symbol(modules, modules, QImage::Format_RGB32);
    symbol.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            if (code->data[y * code->width + x] & 1)
                symbol.setPixel(x + kQuietZone, y + kQuietZone, qRgb(0, 0, 0));
        }
    }
    return symbol.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QWidget* ControlWindowController::buildPhonePane()
{
    // 1: the QR holder.
    auto* holder = new QWidget;
    holder->setFixedSize(164, 164);
    holder->setObjectName(QStringLiteral("qrHolder"));
    holder->setAttribute(Qt::WA_StyledBackground);
    holder->setStyleSheet(QStringLiteral("#qrHolder { background-color: white; border-radius: 8px; }"));
    qrImageView = new QLabel(holder);
    qrImageView->setFixedSize(150, 150);
    qrImageView->setScaledContents(true);
    qrImageView->setAccessibleName(QStringLiteral("Recorder link QR code"));
    qrImageView->move((164 - 150) / 2, (164 - 150) / 2);

    // 2: the column beside it.
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    scanLabel = textLabel(QStringLiteral("Scan with your phone's camera"), 12, QFont::Medium);
    layout->addWidget(scanLabel);

    codeLabel = new QLabel(QStringLiteral("------"));
    codeLabel->setFont(monospacedSystemFont(14, QFont::DemiBold));
    codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(codeLabel);

    QLabel* codeCaption = textLabel(QStringLiteral("Pairing code \u2014 changes every launch"), 10.5, QFont::Normal);
    LabelColors::setTextColor(codeCaption, LabelColors::tertiary(codeCaption));
    layout->addWidget(codeCaption);

    urlLabel = new QLabel(QStringLiteral("\u2014"));
    urlLabel->setFont(monospacedSystemFont(10, QFont::Normal));
    LabelColors::setTextColor(urlLabel, LabelColors::secondary(urlLabel));
    urlLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    urlLabel->setFixedWidth(280);
    layout->addWidget(urlLabel);

    auto* buttons = new QWidget;
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(6);
    copyButton = smallButton(QStringLiteral("Copy recorder link"), &ControlWindowController::copyRecorder);
    buttonRow->addWidget(copyButton);
    buttonRow->addWidget(smallButton(QStringLiteral("Copy viewer link"), &ControlWindowController::copyViewer));
    buttonRow->addStretch(1);
    layout->addWidget(buttons);

    hintLabel = wrapping(QStringLiteral("Your phone will warn about the certificate \u2014 that is expected on a "
                                        "private network. Tap Advanced \u2192 Proceed."),
                         280);
    layout->addWidget(hintLabel);

    // 3: the pane.
    auto* pane = new QWidget;
    auto* row = new QHBoxLayout(pane);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->addWidget(holder, 0, Qt::AlignTop);
    row->addWidget(column, 0, Qt::AlignTop);
    return pane;
}

void ControlWindowController::copy(const QString& text, QPushButton* button)
{
    if (text.isEmpty())
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
    if (!button)
        return;
    // The button's own title, kept from the first copy: a second click
    // within the delay finds "Copied" on it.
    constexpr const char* kOwnTitle = "parloraOwnTitle";
    if (!button->property(kOwnTitle).isValid())
        button->setProperty(kOwnTitle, button->text());
    const QString title = button->property(kOwnTitle).toString();
    button->setText(QStringLiteral("Copied"));
    QPointer<QPushButton> target(button);
    QTimer::singleShot(1100, button, [target, title] {
        if (target)
            target->setText(title);
    });
}

void ControlWindowController::copyRecorder()
{
    copy(recorderURL, copyButton);
}

void ControlWindowController::copyViewer()
{
    copy(viewerURL, nullptr);
}
