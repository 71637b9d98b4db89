#pragma once

#include "AppDelegate.h"
#include "Config.h"
#include "event_loop.h"

#include <QApplication>
#include <QCoreApplication>
#include <QString>

#include <functional>
#include <memory>

#include "GhostPanel.h"

// The overlay lives as long as the process in the app; a test closes it.
struct OverlayDeleter {
    void operator()(AppDelegate* d) const
    {
        delete d->panel;
        delete d;
    }
};
using Overlay = std::unique_ptr<AppDelegate, OverlayDeleter>;

// An overlay built the way start-up builds it, without the hub.
inline Overlay makeOverlay(const QStringList& args = {})
{
    QStringList argv{QStringLiteral("Parlora")};
    argv += args;
    Overlay delegate(new AppDelegate(Config::parse(argv)));
    delegate->buildWindow();
    delegate->render();
    return delegate;
}


