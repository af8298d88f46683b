/* program_test.cpp - the program started as main starts it, on a real X display (run under
 * xvfb-run) and a temporary home: the window is shown, the page from the embedded
 * application pack loads from the core, and the overview chart pack's tiles are served to
 * the page's own requests (the only ones the core serves). */
#include "mainwindow.h"
#include "shelltest.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <string>

TEST(Program, StartsShowsThePageAndServesTiles)
{
    TempHome home;
    QString data = home.path() + "/.local/share/tidewisp";

    setUpApplicationAsMain();
    MainWindow window;
    QWebEngineView *view = qobject_cast<QWebEngineView *>(window.centralWidget());
    ASSERT_NE(nullptr, view);
    QSignalSpy loads(view->page(), &QWebEnginePage::loadFinished);
    window.show();

    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, 30000));
    EXPECT_TRUE(view->isVisible());

    /* A usable first size on the 1280x800 screen of the test, centred on its free area, not
     * the toolkit's 200x100 that clips the page behind a scroll bar. */
    QRect screen = window.screen()->availableGeometry();
    EXPECT_EQ(QSize(1280, 800), window.screen()->geometry().size());
    EXPECT_GE(window.width(), 800);
    EXPECT_GE(window.height(), 560);
    EXPECT_TRUE(screen.contains(window.frameGeometry())) << window.frameGeometry().width() << "x"
                                                         << window.frameGeometry().height();
    EXPECT_LE((window.frameGeometry().center() - screen.center()).manhattanLength(), 4);
    ASSERT_TRUE(waitUntil([&] { return loads.count() > 0; }, 60000));
    EXPECT_TRUE(loads.first().at(0).toBool());
    EXPECT_EQ("fusion", QApplication::style()->objectName().toStdString());

    /* What the view shows is the embedded page, as the core serves it. */
    std::string page = dbValue((data + "/A000001.tilecask").toStdString(),
                                 "SELECT v FROM kvt WHERE k='/app/tilecask.html' AND l IN ('en','**')");
    ASSERT_FALSE(page.empty());
    Reply served = pageGet(view->page(), "/app/tilecask.html");
    EXPECT_EQ("200 OK", served.status);
    EXPECT_EQ(page, served.body);
    QString html;
    bool gotHtml = false;
    view->page()->toHtml([&](const QString &h) {
        html = h;
        gotHtml = true;
    });
    ASSERT_TRUE(waitUntil([&] { return gotHtml; }));
    EXPECT_TRUE(html.contains("<body")) << html.toStdString();

    /* The page switches the overview pack on and asks for its tiles. */
    Reply sw = pageGet(view->page(), "/getSetState/chartdb=A000002.tilecask");
    EXPECT_EQ("000 ", sw.body.substr(0, 4)) << sw.status << " " << sw.body;
    std::string tile = dbValue((data + "/A000002.tilecask").toStdString(), "SELECT png FROM tiles ORDER BY zyx LIMIT 1");
    std::string key = dbValue((data + "/A000002.tilecask").toStdString(), "SELECT CAST(zyx AS TEXT) FROM tiles ORDER BY zyx LIMIT 1");
    ASSERT_FALSE(tile.empty());
    Reply png = pageGet(view->page(), "/getTileI/A000002/" + key);
    EXPECT_EQ("200 OK", png.status);
    EXPECT_EQ("image/png", png.contentType);
    EXPECT_EQ(tile, png.body);
}
