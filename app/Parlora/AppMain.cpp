#include "AppMain.h"

#include "AppDelegate.h"
#include "Config.h"
#include "SignalSource.h"
#include "SingleInstance.h"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

int runParlora(int argc, char** argv, const std::function<void(AppDelegate&)>& made)
{
    const Config config = Config::parse();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Parlora"));
    QCoreApplication::setApplicationName(QStringLiteral("Parlora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PARLORA_VERSION));

    // One instance per user session; a later start shows the first one and
    // ends. The one-shot runs (the self-test, the control-window pictures)
    // do their work whether or not the app runs.
    std::unique_ptr<SingleInstance> instance;
    const bool oneShot = config.selfTest
        || Config::valueAfter(Config::processArguments(), QStringLiteral("--snapshot-control"));
    if (!oneShot) {
        SingleInstance::Claim claim = SingleInstance::claim(QStringLiteral("Parlora"));
        if (claim.outcome == SingleInstance::Outcome::handedOver)
            return 0;
        if (claim.outcome == SingleInstance::Outcome::unreachable) {
            std::fputs("[Parlora] Parlora is already running but does not answer\n", stderr);
            return 1;
        }
        instance = std::move(claim.instance);
    }

    AppDelegate delegate(config);
    if (instance)
        instance->onShowRequest = [&delegate] { delegate.applicationShouldHandleReopen(false); };
    if (made)
        made(delegate);

    std::vector<std::unique_ptr<SignalSource>> signalSources;
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        signalSources.push_back(SignalSource::make(signalNumber, [&delegate] { delegate.shutdownNow(); }));

    // A tray app: closing its windows never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
