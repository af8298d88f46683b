/* rendererwatch.cpp - the chart view brought back after its renderer ends, and the notice
 * when it ends again and again (see rendererwatch.h). */
#include "rendererwatch.h"

#include <QDebug>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineView>

#include <chrono>

/* Widest the notice's texts grow before they wrap, px: a wide window still reads as one
 * short message in its middle. */
static const int RENDERER_NOTICE_WIDTH = 480;
/* The box's share of a narrower view: RENDERER_NOTICE_SHARE parts to one part either side. */
static const int RENDERER_NOTICE_SHARE = 4;
/* The notice's title, relative to the window's font. */
static const qreal RENDERER_TITLE_SCALE = 1.4;

/* ---------------------------------------------------------------- the count of ends */

bool RendererEnds::recordEnd(int64_t nowMs)
{
    if (m_count == RENDERER_ENDS_MAX) {
        for (int i = 1; i < RENDERER_ENDS_MAX; i++)
            m_times[i - 1] = m_times[i];
        m_count--;
    }
    m_times[m_count++] = nowMs;
    return m_count < RENDERER_ENDS_MAX || nowMs - m_times[0] > RENDERER_ENDS_SPAN_MS;
}

/* ---------------------------------------------------------------- the watch and its notice */

/* ms on a clock that no change of the system time moves. */
static int64_t monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

RendererWatch::RendererWatch(QWebEngineView *view, QWebEnginePage *page) : QWidget(view), m_page(page)
{
    setAutoFillBackground(true);
    auto *title = new QLabel("The chart view stopped unexpectedly.", this);
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * RENDERER_TITLE_SCALE);
    title->setFont(big);
    auto *body = new QLabel("The program is still running and still records your track.", this);
    m_reloadButton = new QPushButton("Reload", this);
    /* The texts in a box of at most RENDERER_NOTICE_WIDTH in the middle: the box takes
     * RENDERER_NOTICE_SHARE of the view's width between two stretches, and its labels wrap
     * to the box's width. */
    auto *box = new QWidget(this);
    box->setMaximumWidth(RENDERER_NOTICE_WIDTH);
    auto *texts = new QVBoxLayout(box);
    for (QLabel *text : {title, body}) {
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        texts->addWidget(text);
    }
    texts->addWidget(m_reloadButton, 0, Qt::AlignHCenter);
    auto *across = new QHBoxLayout;
    across->addStretch(1);
    across->addWidget(box, RENDERER_NOTICE_SHARE);
    across->addStretch(1);
    auto *down = new QVBoxLayout(this);
    down->addStretch(1);
    down->addLayout(across);
    down->addStretch(1);

    m_reloadTimer = new QTimer(this);
    m_reloadTimer->setSingleShot(true);
    m_reloadTimer->setInterval(RENDERER_RELOAD_DELAY_MS);
    initConnections();
    view->installEventFilter(this);
    setGeometry(view->rect());
    hide();
}

RendererWatch::~RendererWatch() = default;

void RendererWatch::initConnections()
{
    if (m_page != nullptr)
        connect(m_page, &QWebEnginePage::renderProcessTerminated, this, &RendererWatch::handleRendererEnd);
    connect(m_reloadTimer, &QTimer::timeout, this, &RendererWatch::reloadPage);
    connect(m_reloadButton, &QPushButton::clicked, this, &RendererWatch::reloadByUser);
}

bool RendererWatch::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parent() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

/* Called by the web engine on the GUI thread once the renderer has gone. The reload is
 * deferred: a timer on the GUI thread, nothing waits, and the core and the menus go on
 * meanwhile. */
void RendererWatch::handleRendererEnd(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode)
{
    qDebug() << "renderProcessTerminated(" << status << "," << exitCode << ")";
    if (status == QWebEnginePage::NormalTerminationStatus)
        return;
    if (m_ends.recordEnd(monotonicMs()))
        m_reloadTimer->start();
    else
        showNotice();
}

void RendererWatch::reloadPage()
{
    if (m_page != nullptr)
        m_page->triggerAction(QWebEnginePage::Reload);
}

/* The user asked for the page again: the count of ends starts afresh. */
void RendererWatch::reloadByUser()
{
    hide();
    m_ends.clear();
    reloadPage();
}

void RendererWatch::showNotice()
{
    m_reloadTimer->stop();
    setGeometry(parentWidget()->rect());
    show();
    raise();
}
