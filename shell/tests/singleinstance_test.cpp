/* singleinstance_test.cpp - the one-program-per-folder check in one process: a claim on a
 * free folder, on a folder whose lock a program that ended left behind, and on a folder held
 * by a running claim, which is asked to raise its window. */
#include "shelltest.h"
#include "singleinstance.h"

#include <QDir>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

/* The pid of a process that has ended and been reaped. */
static pid_t endedPid()
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

TEST(SingleInstance, FirstClaimOnAFolderWins)
{
    struct Row {
        const char *name;
        std::string lockText; /* left in the folder before the claim; "" for none */
    };
    const Row rows[] = {
        {"no lock", ""},
        {"lock left by a program that crashed",
         std::to_string(endedPid()) + "\n" + QCoreApplication::applicationFilePath().toStdString() + "\n\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir folder;
        if (!r.lockText.empty())
            writeFile(folder.file("tidewisp.lock"), r.lockText);
        SingleInstance first(QString::fromStdString(folder.path()));
        EXPECT_TRUE(first.claim());
    }
}

TEST(SingleInstance, LaterClaimRaisesTheFirstAndGivesWay)
{
    TempDir folder, other;
    SingleInstance first(QString::fromStdString(folder.path()));
    ASSERT_TRUE(first.claim());
    QSignalSpy raised(&first, &SingleInstance::activationRequested);

    /* The same folder written another way is the same folder. */
    SingleInstance second(QString::fromStdString(folder.path() + "/."));
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(waitUntil([&] { return raised.count() == 1; }, 5000));

    SingleInstance elsewhere(QString::fromStdString(other.path()));
    EXPECT_TRUE(elsewhere.claim());
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(1, raised.count());
}
