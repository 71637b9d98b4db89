#pragma once

#include <QPalette>
#include <QString>
#include <QTabWidget>
#include <QVariant>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class TabGate;

// The control window's top-level widget: closing only hides it (it is not
// deleted on close), after telling `onWillClose`.
class ControlWindow : public QWidget {
public:
    explicit ControlWindow(QWidget* parent = nullptr);
    std::function<void()> onWillClose;

protected:
    void closeEvent(QCloseEvent* event) override;
};

// A row of mutually exclusive segments; `onAction` runs when the user picks
// one.
class SegmentedControl : public QWidget {
public:
    SegmentedControl(const QStringList& labels, QWidget* parent = nullptr);

    int segmentCount() const;
    int selectedSegment() const; // -1 when none is selected
    void setSelectedSegment(int index);
    bool isEnabledForSegment(int index) const;
    void setEnabledForSegment(bool enabled, int index);
    QString labelForSegment(int index) const;
    QAbstractButton* segmentButton(int index) const;
    void setSelectedSegmentColor(const QColor& color);

    std::function<void()> onAction;

private:
    QButtonGroup* group;
};

// The tab view: tabs carry a string identifier; user selections pass the gate.
class TabView : public QTabWidget {
public:
    explicit TabView(QWidget* parent = nullptr);

    void addTab(const QString& identifier, const QString& label, QWidget* page);
    int indexOf(const QString& identifier) const;
    QVariant identifierAt(int index) const;
    QVariant selectedIdentifier() const;
    // Selects the tab; through the gate when one is set and `throughGate`.
    void selectTab(int index, bool throughGate = true);

    TabGate* gate = nullptr;

private:
    int shown = -1;
    bool passing = false;
    void changed(int index);
};

// Label colours of the window's palette.
namespace LabelColors {
QColor primary(const QWidget* w);
QColor secondary(const QWidget* w);
QColor tertiary(const QWidget* w);
void setTextColor(QWidget* w, const QColor& color);
} // namespace LabelColors
