/* singleinstance.h - one running program per data folder. The first start takes a lock file
 * in the data folder and listens on a local socket named after the folder; a later start
 * finds the lock held, asks the running program through that socket to bring its window to
 * the front, and ends before it installs a pack, starts a core or opens an NMEA source.
 *
 * GUI thread. Tested by shell/tests/binary_test.cpp (two starts on one home). */
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    /* dataFolder: the folder this program serves (packDataFolder()); it must exist. */
    explicit SingleInstance(const QString &dataFolder, QObject *parent = nullptr);
    ~SingleInstance() override;

    /* true when this start is the data folder's program: the lock is ours (a stale one left by
     * a program that crashed is taken over) and the socket listens. false when another program
     * holds the folder: it has been asked to raise its window (when its socket answered), and
     * the caller should end.
     * A lock that cannot be made at all (a read-only folder) does not stop the start. May block
     * up to SINGLE_INSTANCE_WAIT_MS while it talks to the running program. */
    bool claim();

signals:
    /* A later start asked for the window. */
    void activationRequested();

private:
    void acceptStarts();

    QLockFile m_lock;
    QString m_serverName;
    QLocalServer *m_server = nullptr; /* child; listens once claim() succeeded */
};
