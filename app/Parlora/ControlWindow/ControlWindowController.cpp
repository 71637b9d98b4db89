// The control window: construction, header, status row, tabs, lock,
// snapshot and the status setters.
#include "ControlWindowController.h"

#include "ScreenCapture.h"
#include "SystemColors.h"
#include "TextFormatting.h"
#include "ViewBuilders.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QThread>
#include <QVBoxLayout>

#include <cstdio>

namespace {

constexpr const char* kTabKey = "ControlWindowTab";
const QString kCertificateHint = QStringLiteral(
    "Your phone will warn about the certificate \u2014 that is expected on a private network. "
    "Tap Advanced \u2192 Proceed.");
const QString kScan = QStringLiteral("Scan with your phone's camera");
const QString kNoNetwork = QStringLiteral("No network found");
const QString kNoNetworkHint = QStringLiteral(
    "A phone can join once this computer is on its Wi-Fi: connect, then choose Restart Server in Settings.");
const QString kNoCode = QStringLiteral("------");
const QString kNoLink = QStringLiteral("\u2014");
const QString kWaitingForPhone = QStringLiteral("Server running \u2014 waiting for your phone");

void assertMainThread()
{
    Q_ASSERT(!qApp || QThread::currentThread() == qApp->thread());
}

// A filled circle whose colour is the "fillColor" property.
class DotView : public QWidget {
public:
    explicit DotView(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(property("fillColor").value<QColor>());
        p.drawRoundedRect(QRectF(rect()), width() / 2.0, height() / 2.0);
    }
};

// The index of `value` in a two-entry table, or -1.
int indexIn(const std::array<QString, 2>& table, const QString& value)
{
    for (int i = 0; i < 2; ++i) {
        if (table[size_t(i)] == value)
            return i;
    }
    return -1;
}

void selectIfKnown(SegmentedControl* control, const std::array<QString, 2>& table, const QString& value)
{
    if (!control)
        return;
    const int index = indexIn(table, value);
    if (index >= 0)
        control->setSelectedSegment(index);
}

// White waveform bars, centred in a box of `extent` points.
void drawWaveform(QPainter& p, const QPointF& centre, qreal extent)
{
    static const qreal heights[] = {0.34, 0.62, 1.0, 0.72, 0.46, 0.84, 0.38};
    constexpr int bars = int(sizeof heights / sizeof heights[0]);
    const qreal pitch = extent / bars;
    const qreal stroke = pitch * 0.56;
    QPen pen(Qt::white, stroke, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    const qreal left = centre.x() - extent / 2 + pitch / 2;
    for (int i = 0; i < bars; ++i) {
        const qreal half = std::max(stroke * 0.5, (extent * heights[i] - stroke) / 2);
        const qreal x = left + i * pitch;
        p.drawLine(QPointF(x, centre.y() - half), QPointF(x, centre.y() + half));
    }
}

} // namespace

const std::array<QString, 2>& ControlWindowController::modes()
{
    static const std::array<QString, 2> table{QStringLiteral("fast"), QStringLiteral("accurate")};
    return table;
}

const std::array<QString, 2>& ControlWindowController::engines()
{
    static const std::array<QString, 2> table{QStringLiteral("whisper"), QStringLiteral("apple")};
    return table;
}

const std::array<QString, 2>& ControlWindowController::appModes()
{
    static const std::array<QString, 2> table{QStringLiteral("transcribe"), QStringLiteral("autoai")};
    return table;
}

ControlWindowController::ControlWindowController()
{
    build();
}

ControlWindowController::~ControlWindowController()
{
    *alive = false;
    delete window;
}

QPixmap ControlWindowController::brandMark(int side)
{
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap image(int(std::ceil(side * ratio)), int(std::ceil(side * ratio)));
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(0, 0, side, side);
    QPainterPath path;
    path.addRoundedRect(r, side * 0.24, side * 0.24);
    // Top left to bottom right.
    QLinearGradient gradient(r.topLeft(), r.bottomRight());
    gradient.setColorAt(0, brand());
    gradient.setColorAt(1, brandEnd());
    p.fillPath(path, gradient);
    drawWaveform(p, r.center(), side * 0.5);
    return image;
}

void ControlWindowController::build()
{
    // 1: the window.
    window = new ControlWindow;
    window->setWindowTitle(QStringLiteral("Parlora"));
    window->resize(540, 480);
    ScreenCapture::setSharingType(window, ScreenCapture::SharingType::none);

    // 2: the root.
    auto* root = new QWidget;
    auto* rootLayout = new QVBoxLayout(root);
    rootLayout->setSpacing(10);
    rootLayout->setContentsMargins(20, 14, 20, 16);
    rootLayout->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // 3: the header.
    auto* header = new QWidget;
    header->setFixedWidth(500);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(10);
    auto* mark = new QLabel;
    mark->setPixmap(brandMark(40));
    mark->setFixedSize(40, 40);
    mark->setAccessibleName(QStringLiteral("Parlora"));
    headerRow->addWidget(mark, 0, Qt::AlignVCenter);

    auto* titles = new QWidget;
    auto* titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(1);
    auto* title = new QLabel(QStringLiteral("Parlora"));
    title->setFont(systemFont(21, QFont::Bold));
    LabelColors::setTextColor(title, brand());
    auto* subtitle = new QLabel(QStringLiteral("Live transcripts and AI answers for every meeting"));
    subtitle->setFont(systemFont(11, QFont::Normal));
    LabelColors::setTextColor(subtitle, LabelColors::secondary(subtitle));
    titleColumn->addWidget(title, 0, Qt::AlignLeft);
    titleColumn->addWidget(subtitle, 0, Qt::AlignLeft);
    // The flexible space after the titles is the column's own stretch.
    titles->setMinimumWidth(titles->sizeHint().width());
    headerRow->addWidget(titles, 1, Qt::AlignVCenter);

    signInButton = new QPushButton(QStringLiteral("Sign in\u2026"));
    signInButton->setToolTip(QStringLiteral("Parlora needs a free account. Sign in with your email."));
    // As wide as its title needs, not the style's minimum push-button width.
    signInButton->setFixedWidth(signInButton->fontMetrics().horizontalAdvance(signInButton->text()) + 18);
    QObject::connect(signInButton, &QPushButton::clicked, signInButton, [this] { showAccountTab(); });
    headerRow->addWidget(signInButton, 0, Qt::AlignVCenter);

    planBadge = new QLabel(QStringLiteral("  Signed out  "));
    planBadge->setFont(systemFont(10, QFont::DemiBold));
    const QColor b = brand();
    planBadge->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: rgba(%2,%3,%4,%5);"
                                            " border-radius: 8px; padding: 2px 0px; }")
                                 .arg(b.name())
                                 .arg(b.red())
                                 .arg(b.green())
                                 .arg(b.blue())
                                 .arg(0.12));
    planBadge->setToolTip(QStringLiteral("Your Parlora plan. Open Account to sign in or buy."));
    headerRow->addWidget(planBadge, 0, Qt::AlignVCenter);
    rootLayout->addWidget(header);

    // 4: the status row.
    auto* statusRow = new QWidget;
    auto* statusLayout = new QHBoxLayout(statusRow);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(7);
    statusDot = new DotView;
    statusDot->setFixedSize(10, 10);
    statusLabel = new QLabel;
    statusLabel->setFont(systemFont(12, QFont::Medium));
    LabelColors::setTextColor(statusLabel, LabelColors::secondary(statusLabel));
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setMinimumWidth(1);
    statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusLayout->addWidget(statusDot, 0, Qt::AlignVCenter);
    statusLayout->addWidget(statusLabel, 1);
    statusRow->setFixedWidth(500);
    rootLayout->addWidget(statusRow);
    setStatus(QStringLiteral("Starting\u2026"), SystemColors::gray());

    // 5: the tabs.
    tabView = new TabView;
    tab(QStringLiteral("phone"), QStringLiteral("Phone"), buildPhonePane());
    tab(QStringLiteral("ai"), QStringLiteral("Auto AI"), buildAIPane());
    tab(QStringLiteral("plans"), QStringLiteral("Plans"), buildPlansPane());
    tab(QStringLiteral("account"), QStringLiteral("Account"), buildAccountPane());
    tab(QStringLiteral("settings"), QStringLiteral("Settings"), buildSettingsPane());

    // 6: the tab of the last session; an identifier no tab has is ignored.
    {
        QSettings settings(QStringLiteral("Parlora"), QStringLiteral("Parlora"));
        const QVariant saved = settings.value(QLatin1String(kTabKey));
        if (saved.typeId() == QMetaType::QString)
            selectTab(saved.toString());
    }

    // 7: the tab view, the content view, the size and the position.
    tabView->setFixedWidth(500);
    rootLayout->addWidget(tabView);
    auto* container = new QVBoxLayout(window);
    container->setContentsMargins(0, 0, 0, 0);
    container->setSpacing(0);
    container->addWidget(root);
    container->setSizeConstraint(QLayout::SetFixedSize);
    window->layout()->activate();
    window->adjustSize();
    if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }

    // Labels show names, addresses and messages from the hub and the price
    // list: as plain text, never as markup.
    for (QLabel* label : window->findChildren<QLabel*>())
        label->setTextFormat(Qt::PlainText);

    // 8: the Auto AI editors.
    loadContextFiles();

    // 9: each close stores the tab and saves the context.
    std::weak_ptr<bool> weak = alive;
    window->onWillClose = [this, weak] {
        assertMainThread();
        if (weak.expired())
            return;
        const QVariant identifier = tabView->selectedIdentifier();
        if (identifier.typeId() == QMetaType::QString) {
            QSettings settings(QStringLiteral("Parlora"), QStringLiteral("Parlora"));
            settings.setValue(QLatin1String(kTabKey), identifier.toString());
        }
        saveContext();
    };
}

void ControlWindowController::selectTab(const QString& identifier, bool throughGate)
{
    if (tabView)
        tabView->selectTab(tabView->indexOf(identifier), throughGate);
}

void ControlWindowController::setStatus(const QString& text, const QColor& dot)
{
    // Truncated at the tail to the row's width.
    const int room = 500 - 10 - 7;
    statusLabel->setText(statusLabel->fontMetrics().elidedText(text, Qt::ElideRight, room));
    statusLabel->setToolTip(text);
    statusDot->setProperty("fillColor", dot);
    statusDot->update();
}

void ControlWindowController::clearPairing()
{
    if (qrImageView)
        qrImageView->clear();
    if (codeLabel)
        codeLabel->setText(kNoCode);
    if (urlLabel)
        urlLabel->setText(kNoLink);
}

void ControlWindowController::show()
{
    assertMainThread();
    if (!window->isVisible())
        loadContextFiles();
    // Showing and raising leave a minimized window minimized.
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

void ControlWindowController::setLocked(bool locked)
{
    assertMainThread();
    if (!tabView)
        return;
    const bool wasLocked = tabGate.locked;
    tabGate.locked = locked;
    tabView->gate = &tabGate;
    std::weak_ptr<bool> weak = alive;
    tabGate.onRefused = [this, weak] {
        assertMainThread();
        if (weak.expired() || !accountMessage)
            return;
        accountMessage->setText(QStringLiteral("Sign in or create an account to use Parlora."));
        LabelColors::setTextColor(accountMessage, SystemColors::red());
    };
    if (locked)
        selectTab(QStringLiteral("account"));
    else if (wasLocked)
        selectTab(QStringLiteral("phone"));
}

void ControlWindowController::capture(const QString& path)
{
    window->layout()->activate();
    QApplication::processEvents();
    window->repaint();
    const QPixmap picture = window->grab();
    picture.save(path, "PNG"); // a failed write is skipped
}

void ControlWindowController::snapshot(const QString& folder)
{
    assertMainThread();
    window->show();
    window->raise();
    QApplication::processEvents();
    const QDir dir(folder);
    // The pictures show every tab, so they are taken past the sign-in lock.
    for (int i = 0; i < tabView->count(); ++i) {
        tabView->selectTab(i, false);
        const QVariant identifier = tabView->identifierAt(i);
        const QString name = identifier.typeId() == QMetaType::QString ? identifier.toString()
                                                                          : QStringLiteral("tab");
        capture(dir.filePath(QStringLiteral("control-") + name + QStringLiteral(".png")));
    }
    if (signInBox && signUpBox && forgotBox && codeBox) {
        selectTab(QStringLiteral("account"), false);
        const std::pair<AccountMode, const char*> forms[] = {
            {AccountMode::signUp, "signup"}, {AccountMode::forgot, "forgot"}, {AccountMode::code, "code"}};
        for (const auto& [mode, name] : forms) {
            if (mode == AccountMode::code)
                codePurpose = QStringLiteral("reset");
            showAccountMode(mode);
            capture(dir.filePath(QStringLiteral("control-account-") + QLatin1String(name) +
                                 QStringLiteral(".png")));
        }
    }
    const QRect content = window->contentsRect();
    std::printf("window content size: %d\u00D7%d\n", content.width(), content.height());
    std::fflush(stdout);
}

void ControlWindowController::setWaiting(const QString& text)
{
    assertMainThread();
    setStatus(text, SystemColors::gray());
    clearPairing();
}

void ControlWindowController::setRunning(const HubProcess::Info& info)
{
    assertMainThread();
    setStatus(kWaitingForPhone, SystemColors::green());
    recorderURL = info.recorderURL;
    viewerURL = info.viewerURL;
    // A hub that found no local network gives its loopback address, which
    // on a phone leads to the phone itself: no code to scan then. Only an
    // https link meets the certificate warning.
    const QHostAddress lan(info.lanIP);
    const bool network = !lan.isNull() && !lan.isLoopback();
    if (qrImageView) {
        const auto image = network ? qrCode(info.recorderURL, 150) : std::nullopt;
        if (image)
            qrImageView->setPixmap(QPixmap::fromImage(*image));
        else
            qrImageView->clear();
    }
    if (codeLabel)
        codeLabel->setText(info.pairCode);
    if (urlLabel) {
        // Truncated in the middle to the label's fixed width.
        urlLabel->setText(urlLabel->fontMetrics().elidedText(info.recorderURL, Qt::ElideMiddle,
                                                             urlLabel->width()));
        urlLabel->setToolTip(info.recorderURL);
    }
    if (scanLabel)
        scanLabel->setText(network ? kScan : kNoNetwork);
    if (hintLabel) {
        hintLabel->setText(info.recorderURL.startsWith(QLatin1String("https:")) ? kCertificateHint
                           : network ? QString()
                                     : kNoNetworkHint);
    }
    selectIfKnown(modeControl, modes(), info.mode);
    selectIfKnown(engineControl, engines(), info.engine);
    selectIfKnown(appModeControl, appModes(), info.appMode);
}

void ControlWindowController::setFailed(const QString& message)
{
    assertMainThread();
    setStatus(QStringLiteral("Server not running"), SystemColors::red());
    clearPairing();
    if (hintLabel)
        hintLabel->setText(message);
    show();
}

void ControlWindowController::setRecorderConnected(bool connected)
{
    assertMainThread();
    if (!codeLabel || codeLabel->text().startsWith(QLatin1String("---")))
        return;
    setStatus(connected ? QStringLiteral("Phone connected \u2014 transcribing") : kWaitingForPhone,
              SystemColors::green());
}

void ControlWindowController::setEngine(const QString& engine, const std::optional<QStringList>& available)
{
    assertMainThread();
    if (!engineControl)
        return;
    selectIfKnown(engineControl, engines(), engine);
    if (available) {
        const bool whisper = available->contains(engines()[0]);
        engineControl->setEnabledForSegment(whisper, 0);
        engineControl->setEnabledForSegment(available->contains(engines()[1]), 1);
        // A greyed choice says why it cannot be taken.
        if (QAbstractButton* segment = engineControl->segmentButton(0))
            segment->setToolTip(whisper ? QString()
                                        : QStringLiteral("No Whisper model is installed. Put a ggml model into the "
                                                         "app's models folder and restart the server."));
        if (QAbstractButton* segment = engineControl->segmentButton(1))
            segment->setToolTip(available->contains(engines()[1])
                                    ? QString()
                                    : QStringLiteral("The system speech engine is not available on this computer."));
    }
}

void ControlWindowController::setMode(const QString& mode)
{
    assertMainThread();
    selectIfKnown(modeControl, modes(), mode);
}

void ControlWindowController::setAppMode(const QString& appMode)
{
    assertMainThread();
    selectIfKnown(appModeControl, appModes(), appMode);
}

void ControlWindowController::setClickThrough(bool on)
{
    assertMainThread();
    if (clickThroughButton)
        clickThroughButton->setText(on ? QStringLiteral("Turn Off Click-through")
                                       : QStringLiteral("Turn On Click-through"));
}

void ControlWindowController::setScreenShare(bool visible)
{
    assertMainThread();
    if (screenShareButton)
        screenShareButton->setText(visible ? QStringLiteral("Hide Transcript from Screen Share")
                                           : QStringLiteral("Show Transcript in Screen Share"));
}

// --- actions that go to the delegate ------------------------------------------

void ControlWindowController::appModeChanged()
{
    assertMainThread();
    const int index = appModeControl ? appModeControl->selectedSegment() : -1;
    if (delegate && (index == 0 || index == 1))
        delegate->controlDidRequestAppMode(appModes()[size_t(index)]);
}

void ControlWindowController::openAccount()
{
    assertMainThread();
    if (delegate)
        delegate->controlDidRequestAccount();
}
