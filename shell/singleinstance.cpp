/* singleinstance.cpp - one program per data folder (see singleinstance.h). */
#include "singleinstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSysInfo>
#include <QThread>

#include <cerrno>
#include <csignal>

/* How long a later start waits for the running program's answer, connecting included. The
 * running program answers from its event loop once it raised its window, normally within a few
 * milliseconds; a stopped or frozen program never does, and the user is then told so. Only the
 * GUI thread of a later start waits here, before it has a window, a core or a lock; the running
 * program never waits for a later start. */
static const int SINGLE_INSTANCE_ANSWER_MS = 3000;

/* Between two connects to a program that holds the lock but does not listen yet: it is between
 * taking the lock and opening its socket. */
static const int SINGLE_INSTANCE_RETRY_MS = 100;

/* Takes over a stale lock at most this often in one claim: another start may take the lock
 * between the removal and our next try. */
static const int SINGLE_INSTANCE_TRIES = 3;

/* Lock file name inside the data folder. */
static const char SINGLE_INSTANCE_LOCK[] = "tidewisp.lock";

/* The running program's answer: its window is at the front. */
static const char SINGLE_INSTANCE_RAISED = '1';

/* The socket's name: a digest of the folder's canonical path, so that every way of writing the
 * same folder finds the same program, and a name that fits the system's limit on socket paths. */
static QString serverNameFor(const QString &dataFolder)
{
    QString canonical = QFileInfo(dataFolder).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = QDir(dataFolder).absolutePath();
    QByteArray digest = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex();
    return "tidewisp-" + QString::fromLatin1(digest.left(32));
}

SingleInstance::SingleInstance(const QString &dataFolder, QObject *parent)
    : QObject(parent), m_lock(QDir(dataFolder).filePath(SINGLE_INSTANCE_LOCK)),
      m_lockPath(QDir(dataFolder).filePath(SINGLE_INSTANCE_LOCK)), m_serverName(serverNameFor(dataFolder))
{
    /* Stale only when its program is gone (the lock names its process), never by age: the
     * running program does not refresh the file. */
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Claim SingleInstance::claim()
{
    for (int tries = 0; tries < SINGLE_INSTANCE_TRIES; tries++) {
        if (m_lock.tryLock(0)) {
            /* The lock is ours, so a socket of that name is left from a program that crashed. */
            QLocalServer::removeServer(m_serverName);
            m_server = new QLocalServer(this);
            m_server->setSocketOptions(QLocalServer::UserAccessOption);
            connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptStarts);
            if (!m_server->listen(m_serverName))
                qDebug() << "single instance: cannot listen:" << m_server->errorString();
            return Claimed;
        }
        if (m_lock.error() != QLockFile::LockFailedError) {
            m_lockProblem = QString("the lock file %1 cannot be made (%2)")
                                .arg(m_lockPath, m_lock.error() == QLockFile::PermissionError ? "permission denied"
                                                                                              : "unknown error");
            return LockUnusable;
        }
        /* Held. The toolkit has already taken over a lock whose process ended on this computer;
         * a lock it keeps names a process that runs here, another computer (a backup restored
         * from another machine), or nothing readable. */
        qint64 pid = 0;
        QString host, app;
        bool named = m_lock.getLockInfo(&pid, &host, &app);
        bool here = named && (host.isEmpty() || host == QSysInfo::machineHostName());
        bool runs = here && pid > 0 && (kill((pid_t)pid, 0) == 0 || errno == EPERM);
        bool listening = false;
        if (askRunningProgram(runs, &listening))
            return HandedOver;
        if (listening || runs) {
            m_runningPid = named ? pid : 0;
            return NoAnswer;
        }
        /* Nobody listens and no process of it runs here: the lock is stale. */
        QFile stale(m_lockPath);
        if (!stale.remove()) {
            m_lockProblem = QString("the lock file %1, left by a program that no longer runs, cannot be removed (%2)")
                                .arg(m_lockPath, stale.errorString());
            return LockUnusable;
        }
        qDebug() << "single instance: removed the stale lock of process" << pid << "on" << host;
    }
    m_lockProblem = QString("the lock file %1 is made again each time it is removed").arg(m_lockPath);
    return LockUnusable;
}

/* true when the program on the socket answered that it raised its window. *listening tells
 * whether anybody took the connection at all: a stopped program's socket still does. With
 * mayStillBeStarting (the lock's process runs here), a socket not yet there is tried again until
 * the time is up. GUI thread of a later start; blocks up to SINGLE_INSTANCE_ANSWER_MS. */
bool SingleInstance::askRunningProgram(bool mayStillBeStarting, bool *listening)
{
    QDeadlineTimer deadline(SINGLE_INSTANCE_ANSWER_MS);
    QLocalSocket running;
    *listening = false;
    for (;;) {
        running.connectToServer(m_serverName);
        if (running.waitForConnected((int)deadline.remainingTime()))
            break;
        if (!mayStillBeStarting || deadline.hasExpired())
            return false;
        QThread::msleep(SINGLE_INSTANCE_RETRY_MS);
    }
    *listening = true;
    while (running.bytesAvailable() == 0 && running.waitForReadyRead((int)deadline.remainingTime())) {
    }
    char answer = 0;
    bool raised = running.getChar(&answer) && answer == SINGLE_INSTANCE_RAISED;
    running.abort();
    return raised;
}

/* Any connection is a later start: nothing is read from it. It is answered once the window is
 * at the front; the byte goes into the system's socket buffer at once, so nothing here waits for
 * the later start. */
void SingleInstance::acceptStarts()
{
    while (QLocalSocket *start = m_server->nextPendingConnection()) {
        emit activationRequested();
        start->putChar(SINGLE_INSTANCE_RAISED);
        start->flush();
        start->abort();
        start->deleteLater();
    }
}
