/* packinstall.cpp - the data folder and the installation of the shipped packs (see
 * packinstall.h). */
#include "packinstall.h"
#include "core/appstate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/* The stamp is the host version's ten bytes, no line end. */
static const int PACK_STAMP_LEN = sizeof APP_HOST_VERSION - 1;

const char *const kShippedPacks[PACK_SHIPPED_COUNT] = {"A000001.tilecask", "A000002.tilecask"};

/* Made and removed by packDataFolderProblem to learn whether the folder takes new files. */
static const char PACK_PROBE_FILE[] = ".tidewisp-write-check";

QString packDataFolder()
{
#ifdef Q_OS_MACOS
    QString path = QDir::homePath() + "/Library/Application Support/tidewisp";
#else
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + "/.local/share";
    QString path = base + "/tidewisp";
#endif
    if (!QDir(path).exists())
        QDir().mkpath(path);
    return path;
}

QString packDataFolderProblem(const QString &folder)
{
    /* Level by level with the system's calls, so a failure comes with its reason. */
    QString at = QDir::cleanPath(QDir(folder).absolutePath());
    QStringList missing;
    while (!QFileInfo::exists(at) && at != QDir::rootPath()) {
        missing.prepend(at);
        at = QFileInfo(at).path();
    }
    for (const QString &level : missing)
        if (mkdir(QFile::encodeName(level).constData(), 0777) != 0 && errno != EEXIST)
            return QString("it cannot be made (%1)").arg(QString::fromLocal8Bit(strerror(errno)));
    if (!QFileInfo(folder).isDir())
        return "it cannot be made (a file of that name is in the way)";
    QByteArray probe = QFile::encodeName(QDir(folder).filePath(PACK_PROBE_FILE));
    int fd = open(probe.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return QString("nothing can be written in it (%1)").arg(QString::fromLocal8Bit(strerror(errno)));
    close(fd);
    unlink(probe.constData());
    return "";
}

qint64 packBytesNeeded()
{
    qint64 bytes = 0;
    for (const char *name : kShippedPacks)
        bytes += QFileInfo(QString(":/") + name).size();
    return bytes;
}

qint64 packBytesFree()
{
    qint64 bytes = QStorageInfo(QDir::currentPath()).bytesAvailable();
    for (const char *name : kShippedPacks)
        if (QFileInfo(name).isFile())
            bytes += QFileInfo(name).size();
    return bytes;
}

void packMakeWritable(const char *name)
{
    QFile::setPermissions(name, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                    QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

/* true when version.key opens and starts with exactly the stamp; what follows is not read. */
static bool packStampMatches()
{
    QFile stamp("version.key");
    if (!stamp.open(QIODevice::ReadOnly))
        return false;
    QByteArray head = stamp.read(PACK_STAMP_LEN);
    return head.size() == PACK_STAMP_LEN && memcmp(head.constData(), APP_HOST_VERSION, PACK_STAMP_LEN) == 0;
}

int packInstall()
{
    if (packStampMatches() && QFile::exists(kShippedPacks[0]) && QFile::exists(kShippedPacks[1]))
        return 0;

    for (const char *name : kShippedPacks)
        QFile::remove(name);
    /* Empty while the copies run: a start after a crash here sees no stamp and installs again. */
    QFile stamp("version.key");
    stamp.open(QIODevice::WriteOnly);

    bool copied = true;
    for (const char *name : kShippedPacks) {
        QString from = QString(":/") + name;
        copied = QFile::copy(from, name) && copied;
        packMakeWritable(name);
    }
    if (!copied)
        return -1;
    stamp.write(APP_HOST_VERSION, PACK_STAMP_LEN);
    stamp.close();
    return 1;
}
