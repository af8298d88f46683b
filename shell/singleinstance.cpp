/* singleinstance.cpp - one program per data folder (see singleinstance.h). */
#include "singleinstance.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

/* How long a later start waits for the running program's socket: the running program answers
 * only from its event loop, but the connection and the one byte are taken by the system. */
static const int SINGLE_INSTANCE_WAIT_MS = 2000;

/* Lock file name inside the data folder. */
static const char SINGLE_INSTANCE_LOCK[] = "tidewisp.lock";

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
    : QObject(parent), m_lock(QDir(dataFolder).filePath(SINGLE_INSTANCE_LOCK)), m_serverName(serverNameFor(dataFolder))
{
    /* Stale only when its program is gone (the lock names its process), never by age: the
     * running program does not refresh the file. */
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim()
{
    if (!m_lock.tryLock(0)) {
        if (m_lock.error() != QLockFile::LockFailedError) {
            qDebug() << "single instance: no lock file, starting anyway";
            return true;
        }
        QLocalSocket running;
        running.connectToServer(m_serverName);
        if (running.waitForConnected(SINGLE_INSTANCE_WAIT_MS)) {
            running.write("1");
            running.waitForBytesWritten(SINGLE_INSTANCE_WAIT_MS);
            running.disconnectFromServer();
        } else {
            qDebug() << "single instance: the running program did not answer";
        }
        return false;
    }
    /* The lock is ours, so a socket of that name is left from a program that crashed. */
    QLocalServer::removeServer(m_serverName);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptStarts);
    if (!m_server->listen(m_serverName))
        qDebug() << "single instance: cannot listen:" << m_server->errorString();
    return true;
}

/* Any connection is a later start: nothing is read from it. */
void SingleInstance::acceptStarts()
{
    while (QLocalSocket *start = m_server->nextPendingConnection()) {
        start->abort();
        start->deleteLater();
        emit activationRequested();
    }
}
