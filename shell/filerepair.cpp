/* filerepair.cpp - the start-up mending of the shipped packs and the trip database, and the
 * notice of a rescued trip database (see filerepair.h). */
#include "filerepair.h"
#include "packinstall.h"
#include "core/dbcheck.h"

#include <QDebug>
#include <QFile>
#include <QMessageBox>
#include <QSaveFile>
#include <QTimer>

#include <ctime>

/* Bytes copied at a time from the resource. */
static const qint64 PACK_COPY_BLOCK = 1 << 20;

/* The embedded copy of name written over the file name: into a file beside it, synced, then
 * renamed over it by QSaveFile::commit. true when the new file is in place. */
static bool packReplace(const char *name)
{
    QFile from(QString(":/") + name);
    QSaveFile to(name);
    if (!from.open(QIODevice::ReadOnly) || !to.open(QIODevice::WriteOnly))
        return false;
    while (!from.atEnd()) {
        QByteArray block = from.read(PACK_COPY_BLOCK);
        if (block.isEmpty() || to.write(block) != block.size()) {
            to.cancelWriting();
            break;
        }
    }
    if (!to.commit())
        return false;
    packMakeWritable(name);
    return true;
}

int packRepair()
{
    int replaced = 0;
    for (int id = 1; id <= PACK_SHIPPED_COUNT; id++) {
        const char *name = kShippedPacks[id - 1];
        char problem[DBCHECK_PROBLEM_MAX];
        /* A missing pack is the installation's to put back. */
        if (!QFile::exists(name) || dbcheckPack(name, id, problem, (int)sizeof problem) == DBCHECK_OK)
            continue;
        qWarning() << name << "failed its check:" << problem;
        if (!packReplace(name)) {
            qWarning() << name << "could not be put back from the program's copy";
            return -1;
        }
        replaced++;
    }
    return replaced;
}

TripRescue repairDataFolder(const QString &dataFolder)
{
    packRepair();
    TripRescue rescue;
    int done = tripRescueIfDamaged(dataFolder.toLocal8Bit().constData(), time(nullptr), &rescue);
    if (done < 0)
        qWarning() << "tilecask.trip is damaged and could not be replaced:" << rescue.problem;
    else if (done > 0)
        qWarning() << "tilecask.trip was damaged (" << rescue.problem << "); set aside as" << rescue.keptPath;
    return rescue;
}

void showRepairNotice(QWidget *window, const TripRescue &rescue)
{
    if (rescue.keptPath[0] == '\0')
        return;
    QString text =
        QString("The trip database tilecask.trip was damaged, so a new one has been made in its place.\n\n"
                "Found: %1\n\n"
                "Saved into the new one: %2 rows of the track and log book, and %3 documents.\n\n"
                "The damaged file is kept, unchanged, as:\n%4\n\n"
                "The sqlite3 tool's .recover command may rescue more from it.")
            .arg(QString::fromUtf8(rescue.problem).trimmed())
            .arg(rescue.logRows)
            .arg(rescue.kvtRows)
            .arg(QString::fromLocal8Bit(rescue.keptPath));
    QMessageBox *box = new QMessageBox(QMessageBox::Warning, "Trip database replaced", text, QMessageBox::Ok, window);
    box->setObjectName("tripRescueNotice");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    /* After the window itself is shown, and without a loop of its own: exec() would hold the
     * GUI thread, and with it the serial port and the view. */
    QTimer::singleShot(0, box, [box] { box->show(); });
}
