/* singleinstance.h - one running program per data folder. The first start takes a lock file
 * in the data folder and listens on a local socket named after the folder; a later start
 * finds the lock held, asks the running program through that socket to bring its window to
 * the front, waits for its one-byte answer, and ends before it installs a pack, starts a core or
 * opens an NMEA source. A lock whose program is gone (its process ended, or it names another
 * computer, and nobody listens on the socket) is removed and the start goes on.
 *
 * GUI thread. Tested by shell/tests/singleinstance_test.cpp (in one process) and
 * shell/tests/binary_test.cpp (the program started twice on one home). */
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    /* What claim() found. */
    enum Claim {
        Claimed,     /* this start is the folder's program: the lock is ours */
        HandedOver,  /* the running program raised its window and said so: end with status 0 */
        NoAnswer,    /* a program holds the folder but did not answer: runningPid() names it */
        LockUnusable /* the lock cannot be made or a stale one removed: lockProblem() says why */
    };

    /* dataFolder: the folder this program serves (packDataFolder()); it must exist. */
    explicit SingleInstance(const QString &dataFolder, QObject *parent = nullptr);
    ~SingleInstance() override;

    /* Takes the folder, or asks the program that holds it to raise its window. A stale lock is
     * taken over. Blocks the calling thread up to SINGLE_INSTANCE_ANSWER_MS while it waits for
     * the running program's answer (a later start, which has no window or core yet). */
    Claim claim();
    /* After NoAnswer: the process id the lock names (0 when it names none). */
    qint64 runningPid() const { return m_runningPid; }
    /* After LockUnusable: the lock file and the reason, as words for the user. */
    QString lockProblem() const { return m_lockProblem; }

signals:
    /* A later start asked for the window. Connected directly: the later start is answered once
     * the connected slots have returned, that is once the window was raised. */
    void activationRequested();

private:
    bool askRunningProgram(bool mayStillBeStarting, bool *listening);
    void acceptStarts();

    QLockFile m_lock;
    QString m_lockPath;
    QString m_serverName;
    QLocalServer *m_server = nullptr; /* child; listens once claim() succeeded */
    qint64 m_runningPid = 0;
    QString m_lockProblem;
};
