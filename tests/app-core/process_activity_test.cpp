// The process activity takes the session's idle inhibitor when there is one.
#include "ProcessActivity.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

// Plays the session's screen saver service by logging each call as one line of text. The slots run
// on the service thread while the test body reads calls on the main thread, so both sides hold
// lock around calls.
class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    QMutex lock;
    QStringList calls;

public Q_SLOTS:
    uint Inhibit(const QString& application, const QString& reason)
    {
        QMutexLocker locker(&lock);
        calls.append(QString("Inhibit %1 / %2").arg(application, reason));
        // This number must come back in UnInhibit, where the test expects the line "UnInhibit 42".
        return 42;
    }
    void UnInhibit(uint cookie)
    {
        QMutexLocker locker(&lock);
        calls.append(QString("UnInhibit %1").arg(cookie));
    }
};

namespace {

TEST(ProcessActivity, TakesTheScreenSaverInhibitorWhenOffered)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString address = "unix:path=" + dir.path() + "/bus";
    QProcess bus;
    bus.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address", "--address=" + address});
    ASSERT_TRUE(bus.waitForStarted(5000));
    // The daemon prints its address once it accepts connections; the socket
    // file alone shows up before that.
    ASSERT_TRUE(bus.waitForReadyRead(30000));
    // Qt opens the session bus once, on first use, so the address has to be in place before the
    // first begin().
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

    {
        // A bus without a screen saver: an empty token, at once.
        auto none = ProcessActivity::begin("Showing a live transcript");
        ASSERT_TRUE(none);
        EXPECT_FALSE(none->isActive());
    }

    // The main thread runs no event loop while it is inside begin(), so the fake needs a thread of
    // its own to answer from.
    QThread serviceThread;
    serviceThread.start();
    FakeScreenSaver fake;
    fake.moveToThread(&serviceThread);
    QDBusConnection service = QDBusConnection::connectToBus(address, "fake-screensaver");
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(service.registerObject("/org/freedesktop/ScreenSaver", &fake,
                                       QDBusConnection::ExportAllSlots));
    // The name is claimed after the object is registered, so a caller that finds the name also
    // finds the object.
    ASSERT_TRUE(service.registerService("org.freedesktop.ScreenSaver"));

    {
        auto activity = ProcessActivity::begin("Showing a live transcript");
        ASSERT_TRUE(activity);
        EXPECT_TRUE(activity->isActive());
        // Declared after activity, so the lock is released before the activity ends and UnInhibit
        // can take it.
        QMutexLocker locker(&fake.lock);
        ASSERT_EQ(fake.calls.size(), 1);
        EXPECT_TRUE(fake.calls[0].endsWith(" / Showing a live transcript")) << fake.calls[0].toStdString();
    }
    // The release is logged on another thread and may land after the scope closes, so poll for it
    // and hold the lock just for each look.
    EXPECT_TRUE(waitUntil([&] {
        QMutexLocker locker(&fake.lock);
        return fake.calls.size() == 2;
    }));
    {
        QMutexLocker locker(&fake.lock);
        EXPECT_EQ(fake.calls.value(1), "UnInhibit 42");
    }

    QDBusConnection::disconnectFromBus("fake-screensaver");
    // The thread must have finished before fake and serviceThread are destroyed; Qt aborts when a
    // running QThread is destroyed.
    serviceThread.quit();
    serviceThread.wait();
    bus.terminate();
    bus.waitForFinished(5000);
}

} // namespace

int main(int argc, char** argv)
{
    // Drops the address inherited from the desktop session, so the test cannot reach the real bus.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "process_activity_test.moc"
