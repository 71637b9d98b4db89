#pragma once

// The main() of a test that runs against a whole app, launched as a
// returning user would launch it (no tray item, no first-run welcome).

#include "Config.h"

#include <QApplication>
#include <QSettings>

#include <gtest/gtest.h>

template <typename Delegate>
int runAppTests(int argc, char** argv, Delegate*& app)
{
    QApplication qapp(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    Delegate delegate(Config::parse({QCoreApplication::applicationFilePath(), QStringLiteral("--no-menubar")}));
    app = &delegate;
    // The first-run welcome would stand in front of the window.
    QSettings(QStringLiteral("Parlora"), QStringLiteral("Parlora")).setValue(QStringLiteral("welcomeShown.v1"), true);
    delegate.applicationDidFinishLaunching();
    const int rc = RUN_ALL_TESTS();
    delegate.quitApp();
    return rc;
}
