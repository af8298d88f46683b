/* packinstall_test.cpp - installation of the shipped packs in a data folder: which stamps and
 * missing packs make it copy, what it leaves alone, the stamp written last; the data folder
 * made under a temporary home. */
#include "packinstall.h"
#include "shelltest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <optional>
#include <string>

static QByteArray resource(const char *name) { return fileBytes(QString(":/") + name); }

/* Runs in a fresh folder made the current directory; the previous one comes back after. */
class PackInstall : public testing::Test
{
protected:
    void SetUp() override
    {
        oldCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.path())));
    }
    void TearDown() override { QDir::setCurrent(oldCwd); }
    TempDir dir;
    QString oldCwd;
};

namespace {
struct InstallRow {
    const char *name;
    std::optional<std::string> stamp; /* version.key before; none: missing */
    bool pack1, pack2;                /* present before (as "old1"/"old2") */
    bool installs;
};
}

TEST(PackResources, BothPacksEmbedded)
{
    EXPECT_TRUE(QFile::exists(":/A000001.tilecask"));
    EXPECT_TRUE(QFile::exists(":/A000002.tilecask"));
    EXPECT_EQ(QStringList({"A000001.tilecask", "A000002.tilecask"}), QDir(":/").entryList(QDir::Files));
    /* Packs are SQLite files. */
    EXPECT_TRUE(resource("A000001.tilecask").startsWith("SQLite format 3"));
    EXPECT_TRUE(resource("A000002.tilecask").startsWith("SQLite format 3"));
}

TEST_F(PackInstall, Table)
{
    const InstallRow rows[] = {
        {"first start", std::nullopt, false, false, true},
        {"stamp matches, both packs", std::string("M.1.16.568"), true, true, false},
        {"stamp with a line feed", std::string("M.1.16.568\n"), true, true, false},
        {"stamp with more behind it", std::string("M.1.16.568 and more"), true, true, false},
        {"another version", std::string("M.1.15.501"), true, true, true},
        {"second pack missing", std::string("M.1.16.568"), true, false, true},
        {"first pack missing", std::string("M.1.16.568"), false, true, true},
        {"empty stamp (interrupted install)", std::string(""), true, true, true},
        {"short stamp", std::string("M.1.16"), true, true, true},
        {"stamp in another case", std::string("m.1.16.568"), true, true, true},
    };
    for (const InstallRow &r : rows) {
        SCOPED_TRACE(r.name);
        for (const char *f : {"version.key", "A000001.tilecask", "A000002.tilecask", "A000003.tilecask"})
            QFile::remove(f);
        if (r.stamp)
            writeFile(dir.file("version.key"), *r.stamp);
        if (r.pack1)
            writeFile(dir.file("A000001.tilecask"), "old1");
        if (r.pack2)
            writeFile(dir.file("A000002.tilecask"), "old2");
        writeFile(dir.file("A000003.tilecask"), "chart3");

        EXPECT_EQ(r.installs ? 1 : 0, packInstall());

        if (r.installs) {
            EXPECT_EQ(resource("A000001.tilecask"), fileBytes("A000001.tilecask"));
            EXPECT_EQ(resource("A000002.tilecask"), fileBytes("A000002.tilecask"));
            EXPECT_EQ("M.1.16.568", readFile(dir.file("version.key")));
            for (const char *f : {"A000001.tilecask", "A000002.tilecask"})
                EXPECT_TRUE(QFileInfo(f).permissions() & QFileDevice::WriteOwner) << f;
        } else {
            EXPECT_EQ("old1", readFile(dir.file("A000001.tilecask")));
            EXPECT_EQ("old2", readFile(dir.file("A000002.tilecask")));
            EXPECT_EQ(*r.stamp, readFile(dir.file("version.key")));
        }
        EXPECT_EQ("chart3", readFile(dir.file("A000003.tilecask")));
    }
}

/* A copy that fails leaves version.key empty, so the next start installs again. */
TEST_F(PackInstall, FailedCopyWritesNoStamp)
{
    ASSERT_TRUE(QDir().mkpath("A000002.tilecask/blocked")); /* a folder cannot be removed or copied over */
    EXPECT_EQ(-1, packInstall());
    EXPECT_TRUE(QFile::exists("version.key"));
    EXPECT_EQ("", readFile(dir.file("version.key")));

    ASSERT_TRUE(QDir("A000002.tilecask").removeRecursively());
    EXPECT_EQ(1, packInstall());
    EXPECT_EQ("M.1.16.568", readFile(dir.file("version.key")));
    EXPECT_EQ(resource("A000002.tilecask"), fileBytes("A000002.tilecask"));
    EXPECT_EQ(0, packInstall());
}

TEST(PackDataFolder, MadeWithEveryLevel)
{
    TempHome home;
    QString expected = home.path() + "/.local/share/tidewisp";
    ASSERT_FALSE(QDir(home.path() + "/.local").exists());
    EXPECT_EQ(expected, packDataFolder());
    EXPECT_TRUE(QDir(expected).exists());
    EXPECT_EQ(expected, packDataFolder()); /* a second start finds it */
}

/* The check before anything is installed: a folder that can be made and written passes, with
 * every missing level made; one that cannot is refused with the reason. (Read-only folders:
 * binary_test, which mounts them.) */
TEST(PackDataFolder, ProblemsComeWithTheirReason)
{
    TempDir home;
    writeFile(home.file("file"), "in the way");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home.file("empty"))));
    struct Row {
        const char *name;
        std::string folder;
        const char *problem; /* start of the reason; "" when the folder is usable */
    };
    const Row rows[] = {
        {"missing levels are made", home.file("a/b/tidewisp"), ""},
        {"existing folder", home.file("empty"), ""},
        {"a file where the folder should be", home.file("file"), "it cannot be made (a file"},
        {"a file where a level should be", home.file("file/tidewisp"), "it cannot be made (Not a directory)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        QString problem = packDataFolderProblem(QString::fromStdString(r.folder));
        EXPECT_EQ(0, problem.toStdString().rfind(r.problem, 0)) << problem.toStdString();
        if (r.problem[0] == '\0') {
            EXPECT_TRUE(QFileInfo(QString::fromStdString(r.folder)).isDir());
            QDir folder(QString::fromStdString(r.folder));
            EXPECT_EQ(QStringList(), folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
                << "the probe file stayed";
        }
    }
}
