#include "AppUpdate.h"

#include "AppBundle.h"
#include "CodeSignature.h"
#include "FileTree.h"
#include "JsonFields.h"
#include "PropertyList.h"
#include "Resources.h"
#include "ZipArchive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QThreadPool>
#include <QUrl>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kIdentifier = QStringLiteral("com.parlora.app");

QString updatesDir()
{
    // Cleaned so that it has the same form as the archive path, because prepare compares the two
    // as plain strings.
    return QDir::cleanPath(Resources::supportDir() + QStringLiteral("/updates"));
}

QString markerPath()
{
    return Resources::supportDir() + QStringLiteral("/update-installing");
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() { if (fd >= 0) ::close(fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

constexpr char kInstallRefused[] = "install-refused";

QString stagingPrefix(const QString& appName)
{
    return QLatin1Char('.') + appName + QStringLiteral("-staged-");
}

QString installedAppName()
{
    const auto installed = AppBundle::bundleDir();
    return installed ? QFileInfo(*installed).fileName() : QString();
}

// Gives none for a missing key and for a value of another type, so a number in the property list
// never passes as matching text.
std::optional<QString> textOf(const QVariantMap& map, const QString& key)
{
    const auto it = map.constFind(key);
    if (it == map.constEnd() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

} // namespace

bool AppUpdate::enabled()
{
    return AppBundle::identifier() == kIdentifier;
}

bool AppUpdate::available()
{
    return enabled() && QFileInfo(trustedKeyPath()).isFile();
}

QString AppUpdate::stagingFolder(const QString& offered)
{
    if (const auto installed = AppBundle::bundleDir()) {
        const QString parent = QFileInfo(*installed).absolutePath();
        if (::access(QFile::encodeName(parent).constData(), W_OK) == 0)
            return parent + QLatin1Char('/') + stagingPrefix(installedAppName()) + offered;
    }
    return updatesDir() + QStringLiteral("/staged-") + offered;
}

bool AppUpdate::recover(const QString& appDir, const QString& keep)
{
    const QString installed = QDir::cleanPath(appDir);
    const QString parentPath = QFileInfo(installed).absolutePath();
    const Descriptor parent(::open(QFile::encodeName(parentPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0)
        return false;
    const QString pattern = stagingPrefix(QFileInfo(installed).fileName()) + QLatin1Char('*');
    const QStringList names =
        QDir(parentPath).entryList({pattern}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    bool refused = false;
    for (const QString& name : names) {
        if (parentPath + QLatin1Char('/') + name == keep)
            continue;
        const QByteArray native = QFile::encodeName(name);
        // Only this user's folders; a link or another user's entry is left alone.
        const Descriptor folder(FileTree::openFolderAt(parent.fd, native.constData()));
        if (folder.fd < 0 || !FileTree::isOwnFolder(folder.fd))
            continue;
        // Its installer holds the lock until it is done.
        if (::flock(folder.fd, LOCK_EX | LOCK_NB) != 0)
            continue;
        if (::faccessat(folder.fd, kInstallRefused, F_OK, AT_SYMLINK_NOFOLLOW) == 0)
            refused = true;
        FileTree::removeAt(parent.fd, native.constData());
    }
    return refused;
}

QString AppUpdate::trustedKeyPath()
{
    return Resources::root() + QStringLiteral("/update-key.pem");
}

void AppUpdate::receive(const QJsonObject& update)
{
    if (!available())
        return;
    version = JsonFields::text(update, "version");
    progress = JsonFields::exactInteger(update, "progress");
    const auto ready = JsonFields::flag(update, "ready");
    const auto file = JsonFields::text(update, "file");
    if (ready == true && file && version) {
        // Standardised: "." and ".." components removed.
        const QString zip = QDir::cleanPath(QUrl::fromLocalFile(*file).toLocalFile());
        prepare(zip, *version);
    }
    if (onChange)
        onChange();
}

std::optional<QString> AppUpdate::readyVersion() const
{
    return stagedApp ? version : std::nullopt;
}

void AppUpdate::prepare(const QString& zip, const QString& offered)
{
    if (preparingFor == offered)
        return;
    if (offered.contains(QLatin1Char('/')))
        return;
    const QString updates = updatesDir();
    if (!zip.startsWith(updates + QLatin1Char('/')))
        return;
    if (QFileInfo(zip).suffix() != QLatin1String("zip"))
        return;
    preparingFor = offered;

    const QString staging = stagingFolder(offered);
    const QString bundleID = AppBundle::identifier().value_or(QString());
    const QString appName = installedAppName();
    QByteArray publicKey;
    if (QFile key(trustedKeyPath()); key.open(QIODevice::ReadOnly))
        publicKey = key.readAll();

    std::weak_ptr<int> alive = m_alive;
    QThreadPool::globalInstance()->start(
        [this, alive, zip, staging, appName, bundleID, offered, publicKey] {
            QThread::currentThread()->setPriority(QThread::LowPriority);
            const Staged staged = unpackAndCheck(zip, staging, appName, bundleID, offered, publicKey);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, alive, staged] {
                    if (!alive.lock())
                        return;
                    if (!staged.app)
                        preparingFor.reset();
                    stagedApp = staged.app;
                    m_stagedIdentity = staged.identity;
                    if (onChange)
                        onChange();
                    if (staged.tooLarge && onTooLarge)
                        onTooLarge();
                },
                Qt::QueuedConnection);
        });
}

AppUpdate::Staged AppUpdate::unpackAndCheck(const QString& zip, const QString& into, const QString& appName,
                                            const QString& bundleID, const QString& offered,
                                            const QByteArray& publicKey)
{
    // The staging folder is made anew, by this process, for this user alone:
    // what lies at its path goes first; when it is another user's or cannot
    // be removed, nothing is staged.
    const QByteArray native = QFile::encodeName(into);
    struct stat old {};
    if (::lstat(native.constData(), &old) == 0 && (old.st_uid != ::geteuid() || !FileTree::remove(native.constData())))
        return {};
    if (QFileInfo(into).absolutePath() == updatesDir())
        Resources::makePrivateDir(updatesDir());
    const Descriptor staging(FileTree::makePrivateFolder(native.constData()));
    if (staging.fd < 0)
        return {};
    auto rejected = [&native](bool tooLarge = false) -> Staged {
        FileTree::remove(native.constData());
        return {std::nullopt, std::nullopt, tooLarge};
    };
    // A refused archive leaves nothing of itself behind.
    ZipArchive::Limits limits;
    limits.maxBytes = kMaxUnpackedBytes;
    limits.maxRatio = kMaxExpansion;
    limits.maxEntries = kMaxEntries;
    limits.keepFree = kKeepFree;
    limits.keepFreeInodes = kKeepFreeInodes;
    limits.maxDepth = kMaxDepth;
    switch (ZipArchive::unpack(zip, into, limits)) {
    case ZipArchive::Result::Unpacked:
        break;
    case ZipArchive::Result::TooLarge:
        return rejected(true);
    case ZipArchive::Result::Refused:
        return rejected();
    }

    QString app;
    const QString named = into + QLatin1Char('/') +
                          (appName.isEmpty() ? QStringLiteral("Parlora.app") : appName);
    if (QFileInfo(named).exists() || QFileInfo(named).isSymLink()) {
        app = named;
    } else {
        const QFileInfoList entries =
            QDir(into).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                     QDir::Unsorted);
        for (const QFileInfo& entry : entries) {
            if (entry.suffix() == QLatin1String("app")) {
                app = entry.absoluteFilePath();
                break;
            }
        }
    }
    if (app.isEmpty())
        return rejected();

    const auto info = PropertyList::readDictionary(app + QStringLiteral("/Contents/Info.plist"));
    if (!info || textOf(*info, QStringLiteral("CFBundleIdentifier")) != bundleID
        || textOf(*info, QStringLiteral("CFBundleShortVersionString")) != offered
        || textOf(*info, QStringLiteral("ParloraEdition")) != QStringLiteral("customer"))
        return rejected();
    // The installer swaps in only this very folder.
    const Descriptor verified(FileTree::openFolder(QFile::encodeName(app).constData()));
    if (verified.fd < 0)
        return rejected();
    const auto identity = FileTree::identityOf(verified.fd);
    if (!identity || !CodeSignature::verify(app, publicKey))
        return rejected();
    return {app, identity, false};
}

QString AppUpdate::installerProgram()
{
    return Resources::root() + QStringLiteral("/parlora-install");
}

bool AppUpdate::installOnExit(bool relaunch)
{
    if (!stagedApp)
        return false;
    if (!QFileInfo(*stagedApp).exists())
        return false;
    const auto installed = AppBundle::bundleDir();
    if (!installed)
        return false;
    const QString parent = QFileInfo(*installed).absolutePath();
    if (::access(QFile::encodeName(parent).constData(), W_OK) != 0)
        return false;
    // The staged app must lie beside the installed one, where the swap is
    // a rename.
    const QString staging = QFileInfo(*stagedApp).absolutePath();
    if (QFileInfo(staging).absolutePath() != parent)
        return false;
    if (!m_stagedIdentity)
        return false;
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString identity = QStringLiteral("%1:%2")
                                 .arg(qulonglong(m_stagedIdentity->device))
                                 .arg(qulonglong(m_stagedIdentity->inode));
    recover(*installed, staging);

    QProcess installer;
    installer.setProgram(installerProgram());
    installer.setArguments({pid, *installed, *stagedApp, identity,
                            relaunch ? QStringLiteral("1") : QStringLiteral("0")});
    installer.setStandardOutputFile(QProcess::nullDevice());
    installer.setStandardErrorFile(QProcess::nullDevice());
    installer.setStandardInputFile(QProcess::nullDevice());

    const QString marker = markerPath();
    if (QFile f(marker); f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (!installer.startDetached()) {
        QFile::remove(marker);
        return false;
    }
    stagedApp.reset();
    m_stagedIdentity.reset();
    return true;
}
