/* packinstall.cpp - the data folder and the installation of the shipped packs (see
 * packinstall.h). */
#include "packinstall.h"
#include "core/appstate.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstring>

/* The stamp is the host version's ten bytes, no line end. */
static const int PACK_STAMP_LEN = sizeof APP_HOST_VERSION - 1;

static const char *const kShippedPacks[] = {"A000001.tilecask", "A000002.tilecask"};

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
        QFile::setPermissions(name, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                        QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    }
    if (!copied)
        return -1;
    stamp.write(APP_HOST_VERSION, PACK_STAMP_LEN);
    stamp.close();
    return 1;
}
