/* rendererwatch_test.cpp - the count of renderer ends with pinned times, and the watch on a
 * real page (offscreen) told of each kind of end as the web engine tells it: which ends load
 * the page again, when the notice shows instead, and its Reload button. The real renderer
 * killed: shell/tests/mainwindow_test.cpp and binary_test.cpp. */
#include "rendererwatch.h"
#include "shelltest.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

/* Marks a clear() in a row's times. */
static const int64_t CLEAR = -1;

TEST(RendererEnds, Table)
{
    struct Row {
        const char *name;
        std::vector<int64_t> times; /* ms of each end, or CLEAR */
        std::vector<bool> reload;   /* recordEnd's answer for each end */
    };
    const Row rows[] = {
        {"one end", {5000}, {true}},
        {"two ends at once", {0, 0}, {true, true}},
        {"three within a minute", {0, 1000, 2000}, {true, true, false}},
        {"third exactly a minute after the first", {0, 30000, 60000}, {true, true, false}},
        {"third just over a minute after the first", {0, 30000, 60001}, {true, true, true}},
        {"ends a minute apart never stop", {0, 60001, 120002, 180003}, {true, true, true, true}},
        {"slow ends, then three quick ones", {0, 70000, 140000, 140500, 141000}, {true, true, true, true, false}},
        {"the user's reload starts afresh", {0, 1000, CLEAR, 2000, 3000}, {true, true, true, true}},
        {"three more after the user's reload", {0, 1000, 2000, CLEAR, 3000, 4000, 5000},
         {true, true, false, true, true, false}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        RendererEnds ends;
        std::vector<bool> got;
        for (int64_t t : r.times) {
            if (t == CLEAR)
                ends.clear();
            else
                got.push_back(ends.recordEnd(t));
        }
        EXPECT_EQ(r.reload, got);
    }
}

/* A shown view with a small page in it and the watch on that page, as the window sets them. */
struct WatchedView {
    WatchedView()
    {
        view.resize(640, 480);
        page = new QWebEnginePage(&view);
        view.setPage(page);
        watch = new RendererWatch(&view, page);
        view.show();
        QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
        page->setHtml("<p>chart</p>");
        EXPECT_TRUE(waitUntil([&] { return loaded.count() > 0; }, 30000));
        starts = std::make_unique<QSignalSpy>(page, &QWebEnginePage::loadStarted);
    }
    /* The end the web engine reports for the page's renderer. */
    void end(QWebEnginePage::RenderProcessTerminationStatus status) { emit page->renderProcessTerminated(status, 9); }

    QWebEngineView view;
    QWebEnginePage *page = nullptr; /* child of view */
    RendererWatch *watch = nullptr; /* child of view */
    std::unique_ptr<QSignalSpy> starts;
};

/* Long enough for a reload to have started had one been asked for. */
static const int NO_RELOAD_WAIT_MS = 3 * RENDERER_RELOAD_DELAY_MS;

TEST(RendererWatch, EachKindOfEnd)
{
    using P = QWebEnginePage;
    struct Row {
        const char *name;
        P::RenderProcessTerminationStatus status;
        bool reload;
    };
    const Row rows[] = {
        {"normal end, as when the window closes", P::NormalTerminationStatus, false},
        {"abnormal exit status", P::AbnormalTerminationStatus, true},
        {"crashed", P::CrashedTerminationStatus, true},
        {"killed", P::KilledTerminationStatus, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        WatchedView v;
        v.end(r.status);
        EXPECT_EQ(0, v.starts->count()) << "the reload is deferred";
        EXPECT_EQ(r.reload, waitUntil([&] { return v.starts->count() > 0; }, r.reload ? 10000 : NO_RELOAD_WAIT_MS));
        EXPECT_FALSE(v.watch->isVisible());
    }
}

TEST(RendererWatch, ThirdQuickEndShowsTheNoticeAndReloadsOnlyOnTheButton)
{
    WatchedView v;
    v.end(QWebEnginePage::CrashedTerminationStatus);
    v.end(QWebEnginePage::KilledTerminationStatus);
    EXPECT_FALSE(v.watch->isVisible());
    v.end(QWebEnginePage::KilledTerminationStatus);
    EXPECT_TRUE(v.watch->isVisible());
    EXPECT_EQ(v.view.rect(), v.watch->geometry());
    /* The reloads the first two ends asked for are dropped with the notice. */
    QTest::qWait(NO_RELOAD_WAIT_MS);
    EXPECT_EQ(0, v.starts->count());
    v.view.resize(400, 300);
    EXPECT_EQ(QRect(0, 0, 400, 300), v.watch->geometry());

    QPushButton *reload = v.watch->findChild<QPushButton *>();
    ASSERT_NE(nullptr, reload);
    QTest::mouseClick(reload, Qt::LeftButton);
    EXPECT_FALSE(v.watch->isVisible());
    EXPECT_TRUE(waitUntil([&] { return v.starts->count() > 0; }));
}

/* The page goes (the window closing) while a reload waits: the watch leaves it alone. */
TEST(RendererWatch, PageGoneWhileAReloadWaits)
{
    WatchedView v;
    v.end(QWebEnginePage::KilledTerminationStatus);
    delete v.page;
    QTest::qWait(NO_RELOAD_WAIT_MS);
    EXPECT_FALSE(v.watch->isVisible());
}
