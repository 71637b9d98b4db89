#include "AppDelegate.h"

#include "ProcessActivity.h"

#include <QCoreApplication>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

AppDelegate::AppDelegate(const Config& config) : config(config), fontSize(config.fontSize)
{
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this,
                     &AppDelegate::applicationWillTerminate);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {}
void AppDelegate::applicationWillTerminate() {}
bool AppDelegate::applicationShouldHandleReopen(bool) { return true; }
void AppDelegate::shutdownNow() {}
void AppDelegate::quitApp() {}
QString AppDelegate::supportStatus(const HubProcess::State&) { return {}; }
void AppDelegate::buildMenuBar() {}
void AppDelegate::buildEditMenu() {}
void AppDelegate::runSelfTest() {}
void AppDelegate::startLoopback() {}
void AppDelegate::stopLoopback() {}
void AppDelegate::finishCleanup() {}
void AppDelegate::showWindow() {}
void AppDelegate::handleHubState(const HubProcess::State&) {}
void AppDelegate::connectToHub(int) {}
void AppDelegate::beginLiveActivity() {}
void AppDelegate::makeControlWindow() {}
bool AppDelegate::snapshotControlIfAsked() { return false; }
void AppDelegate::checkReinstall() {}
void AppDelegate::makeHub() {}
void AppDelegate::loadAPIKeys() {}
void AppDelegate::setControlAIStatus() {}
void AppDelegate::showControlWindow() {}
void AppDelegate::showWelcomeIfFirstRun() {}
void AppDelegate::connectToPortOption() {}
