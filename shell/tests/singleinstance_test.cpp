/* singleinstance_test.cpp - the one-program-per-folder check in one process: a claim on a
 * free folder and on folders whose lock a program that is gone left behind, a later claim that
 * the first program answers (from its event loop, while the later one waits on a thread of its
 * own) or does not answer, and a lock that cannot be made. */
#include "shelltest.h"
#include "singleinstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLockFile>
#include <QSignalSpy>
#include <QSysInfo>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

/* The pid of a process that has ended and been reaped. */
static pid_t endedPid()
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

/* The pid the folder's lock names, or 0. */
static qint64 lockPid(const TempDir &folder)
{
    QLockFile lock(QString::fromStdString(folder.file("tidewisp.lock")));
    qint64 pid = 0;
    QString host, app;
    return lock.getLockInfo(&pid, &host, &app) ? pid : 0;
}

TEST(SingleInstance, FirstClaimOnAFolderWins)
{
    struct Row {
        const char *name;
        std::string lockText; /* left in the folder before the claim; "" for none */
    };
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const std::string host = QSysInfo::machineHostName().toStdString();
    const Row rows[] = {
        {"no lock", ""},
        {"lock left by a program that crashed", std::to_string(endedPid()) + "\n" + self + "\n\n"},
        {"lock of this computer under its old host name", std::to_string(endedPid()) + "\n" + self +
                                                              "\nold-" + host + "\n" +
                                                              QSysInfo::machineUniqueId().toStdString() + "\n"},
        /* restored from a backup made on another machine while the program ran there: its pid
         * means nothing here, even when a process of that number runs */
        {"lock of another computer", std::to_string(getpid()) + "\n" + self +
                                         "\nother-machine\n00000000000000000000000000000001\n"
                                         "00000000-0000-0000-0000-000000000001\n"},
        {"lock cut short", "\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir folder;
        if (!r.lockText.empty())
            writeFile(folder.file("tidewisp.lock"), r.lockText);
        SingleInstance first(QString::fromStdString(folder.path()));
        EXPECT_EQ(SingleInstance::Claimed, first.claim());
        EXPECT_EQ(getpid(), lockPid(folder));
    }
}

/* A later claim made on a thread of its own, as a second program would make it, while this
 * thread runs the event loop in which the first one answers; returns what it found. */
static SingleInstance::Claim laterClaim(const std::string &folder, qint64 *pid = nullptr)
{
    std::atomic<bool> done{false};
    SingleInstance::Claim claim = SingleInstance::Claimed;
    qint64 named = 0;
    std::thread later([&] {
        SingleInstance second(QString::fromStdString(folder));
        claim = second.claim();
        named = second.runningPid();
        done = true;
    });
    waitUntil([&] { return done.load(); }, 20000);
    later.join();
    if (pid != nullptr)
        *pid = named;
    return claim;
}

TEST(SingleInstance, LaterClaimRaisesTheFirstAndGivesWay)
{
    TempDir folder, other;
    SingleInstance first(QString::fromStdString(folder.path()));
    ASSERT_EQ(SingleInstance::Claimed, first.claim());
    QSignalSpy raised(&first, &SingleInstance::activationRequested);

    /* The same folder written another way is the same folder. */
    EXPECT_EQ(SingleInstance::HandedOver, laterClaim(folder.path() + "/."));
    EXPECT_EQ(1, raised.count());

    SingleInstance elsewhere(QString::fromStdString(other.path()));
    EXPECT_EQ(SingleInstance::Claimed, elsewhere.claim());
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(1, raised.count());
}

/* A first program that takes the connection but never answers (stopped, frozen, busy): the
 * later claim gives up after its wait and names the first one's process; the lock stays. */
TEST(SingleInstance, FirstThatDoesNotAnswerIsNamed)
{
    TempDir folder;
    SingleInstance first(QString::fromStdString(folder.path()));
    ASSERT_EQ(SingleInstance::Claimed, first.claim());

    SingleInstance second(QString::fromStdString(folder.path()));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(SingleInstance::NoAnswer, second.claim()); /* this thread's event loop is not running */
    EXPECT_GE(clock.elapsed(), 2500);
    EXPECT_EQ(getpid(), second.runningPid());
    EXPECT_EQ(getpid(), lockPid(folder));
}

TEST(SingleInstance, LockThatCannotBeMadeIsReported)
{
    TempDir home;
    std::string missing = home.file("no-such-folder");
    SingleInstance first(QString::fromStdString(missing));
    EXPECT_EQ(SingleInstance::LockUnusable, first.claim());
    EXPECT_NE(std::string::npos, first.lockProblem().toStdString().find(missing + "/tidewisp.lock"))
        << first.lockProblem().toStdString();
}
