/* filerepair_test.cpp - the shipped packs checked and put back in a data folder: a cut or
 * overwritten pack is replaced by the embedded copy, one with other valid content is kept,
 * whole ones and chart packs 3 and up are left alone; and the notice of a rescued trip
 * database, shown over a window without holding it. */
#include "filerepair.h"
#include "shelltest.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>
#include <string>

static QByteArray resource(const char *name) { return fileBytes(QString(":/") + name); }

/* Runs in a fresh folder made the current directory, holding the two shipped packs; the
 * previous directory comes back after. */
class PackRepair : public testing::Test
{
protected:
    void SetUp() override
    {
        oldCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.path())));
        for (const char *name : {"A000001.tilecask", "A000002.tilecask"})
            writeFile(dir.file(name), resource(name).toStdString());
        writeFile(dir.file("A000003.tilecask"), "chart3");
    }
    void TearDown() override { QDir::setCurrent(oldCwd); }
    TempDir dir;
    QString oldCwd;
};

TEST_F(PackRepair, Table)
{
    auto oneMoreRow = [](const std::string &f) { makeDb(f, "INSERT INTO kvt VALUES('newer','1',0,'**')"); };
    auto random = [](const std::string &f) { overwriteMiddle(f, 4096); };
    struct Row {
        const char *name;
        const char *pack;
        std::function<void(const std::string &)> change;
        bool replaced; /* else kept as changed */
    } rows[] = {
        {"both whole", "A000001.tilecask", [](const std::string &) {}, false},
        {"application pack cut to half", "A000001.tilecask", cutToHalf, true},
        {"chart pack cut to half", "A000002.tilecask", cutToHalf, true},
        {"chart pack with random bytes", "A000002.tilecask", random, true},
        {"chart pack emptied", "A000002.tilecask", [](const std::string &f) { writeFile(f, ""); }, true},
        {"application pack of other valid content", "A000001.tilecask", oneMoreRow, false},
        {"chart pack of other valid content", "A000002.tilecask", oneMoreRow, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        for (const char *name : {"A000001.tilecask", "A000002.tilecask"})
            writeFile(dir.file(name), resource(name).toStdString());
        r.change(dir.file(r.pack));
        QByteArray changed = fileBytes(r.pack);

        EXPECT_EQ(r.replaced ? 1 : 0, packRepair());
        EXPECT_EQ(r.replaced ? resource(r.pack) : changed, fileBytes(r.pack));
        const char *other = std::string(r.pack) == "A000001.tilecask" ? "A000002.tilecask" : "A000001.tilecask";
        EXPECT_EQ(resource(other), fileBytes(other));
        EXPECT_TRUE(QFileInfo(r.pack).permissions() & QFileDevice::WriteOwner);
        EXPECT_EQ("chart3", readFile(dir.file("A000003.tilecask")));
        EXPECT_EQ((QStringList{"A000001.tilecask", "A000002.tilecask", "A000003.tilecask"}),
                  QDir(".").entryList(QDir::Files | QDir::Hidden));
        EXPECT_EQ(0, packRepair()); /* the next start finds them whole */
    }
}

/* The notice names what was found, what was saved and where the damaged file is; it is shown
 * once the event loop runs, over the window, and is not modal. Nothing without a rescue. */
TEST(RepairNotice, ShownOverTheWindowNotModal)
{
    QWidget window;
    window.show();
    TripRescue none{};
    showRepairNotice(&window, none);
    QTest::qWait(50);
    EXPECT_EQ(nullptr, window.findChild<QMessageBox *>());

    TripRescue rescue{};
    rescue.logRows = 2345;
    rescue.kvtRows = 6;
    snprintf(rescue.problem, sizeof rescue.problem, "database disk image is malformed");
    snprintf(rescue.keptPath, sizeof rescue.keptPath, "/home/sailor/tidewisp/tilecask.trip.damaged-20261229T134507Z");
    showRepairNotice(&window, rescue);
    QMessageBox *box = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        box = window.findChild<QMessageBox *>("tripRescueNotice");
        return box != nullptr && box->isVisible();
    }));
    EXPECT_EQ(Qt::NonModal, box->windowModality());
    EXPECT_EQ(nullptr, QApplication::activeModalWidget());
    QString text = box->text();
    for (const char *part : {"database disk image is malformed", "2345 rows", "6 documents",
                             "/home/sailor/tidewisp/tilecask.trip.damaged-20261229T134507Z", ".recover"})
        EXPECT_TRUE(text.contains(part)) << part << " in " << text.toStdString();
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(waitUntil([&] { return window.findChild<QMessageBox *>() == nullptr; }));
}
