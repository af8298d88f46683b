/* rendererwatch.h - bringing the chart view back after the web engine's renderer process
 * ends: the kernel's out-of-memory killer may end it, or it may crash, and the view then
 * stays an empty area while the core and navigation input go on. An abnormal end loads the
 * page again after RENDERER_RELOAD_DELAY_MS; when the renderer ends RENDERER_ENDS_MAX times
 * within RENDERER_ENDS_SPAN_MS the view stops reloading and shows a short notice over the
 * view, with a "Reload" button, until the user asks for the page again. A normal end (the
 * window closing) does nothing.
 *
 * The view and page classes stay as they are: this is a widget of its own on the view. GUI
 * thread only. Tested by shell/tests/rendererwatch_test.cpp (the count of ends, the statuses),
 * shell/tests/mainwindow_test.cpp (the window's real renderer killed) and
 * shell/tests/binary_test.cpp (the program's renderer killed). */
#pragma once

#include <QPointer>
#include <QWebEnginePage>
#include <QWidget>

#include <cstdint>

class QPushButton;
class QTimer;
class QWebEngineView;

/* Wait after an abnormal end before the page is loaded again, ms: memory the killed renderer
 * held is given back meanwhile, and a renderer that dies at once cannot spin the machine. */
#define RENDERER_RELOAD_DELAY_MS 1000
/* This many abnormal ends within RENDERER_ENDS_SPAN_MS (ms) stop the reloading: the page,
 * or the machine's memory, keeps killing it, and another load would only end the same way. */
#define RENDERER_ENDS_MAX 3
#define RENDERER_ENDS_SPAN_MS 60000

/* The renderer's recent abnormal ends, to tell a single end from one again and again. Plain
 * value; time is the caller's monotonic clock in ms, so tests pin it. */
class RendererEnds
{
public:
    /* Records an end at nowMs (not earlier than the last one recorded). Returns true when the
     * page should be loaded again, false when this end is the RENDERER_ENDS_MAX-th within
     * RENDERER_ENDS_SPAN_MS (span included) and the view should give up. */
    bool recordEnd(int64_t nowMs);
    /* Forgets every end: the user asked for the page again. */
    void clear() { m_count = 0; }

private:
    int64_t m_times[RENDERER_ENDS_MAX] = {}; /* ms, oldest first; m_count of them are used */
    int m_count = 0;
};

/* Covers its view while shown (the notice); hidden otherwise. Made a child of the view, whose
 * size it follows, so it goes with the view. page: the view's page, which it watches and
 * reloads; it does not own it, and it does nothing once the page is gone. */
class RendererWatch : public QWidget
{
    Q_OBJECT

public:
    RendererWatch(QWebEngineView *view, QWebEnginePage *page);
    ~RendererWatch() override;

protected:
    /* Follows the view's size. */
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void initConnections();
    void handleRendererEnd(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode);
    void reloadPage();
    void reloadByUser();
    void showNotice();

    QPointer<QWebEnginePage> m_page;
    QTimer *m_reloadTimer = nullptr; /* the deferred reload; child of this */
    QPushButton *m_reloadButton = nullptr; /* the notice's button; child of this */
    RendererEnds m_ends;
};
