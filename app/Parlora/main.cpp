#include "AppDelegate.h"
#include "Config.h"
#include "SignalSource.h"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <memory>
#include <vector>

int main(int argc, char** argv)
{
    const Config config = Config::parse();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Parlora"));
    QCoreApplication::setApplicationName(QStringLiteral("Parlora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PARLORA_VERSION));
    AppDelegate delegate(config);

    std::vector<std::unique_ptr<SignalSource>> signalSources;
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        signalSources.push_back(SignalSource::make(signalNumber, [&delegate] { delegate.shutdownNow(); }));

    // A tray app: closing its windows never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
