/* mainwindow.cpp - the program's window: start-up, the web view and the "GPS Port" menu
 * (see mainwindow.h). */
#include "mainwindow.h"
#include "deviceinfo.h"
#include "filerepair.h"
#include "packinstall.h"
#include "rendererwatch.h"
#include "requestkey.h"
#include "serialframe.h"
#include "serialports.h"
#include "webview.h"
#include "core/appstate.h"
#include "core/httpd.h"
#include "navinput/nmea.h"

#include <QAction>
#include <QActionGroup>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QSerialPort>
#include <QStyle>
#include <QTimer>
#include <QWebEngineProfile>

#include <cerrno>
#include <cstring>

/* The page the view shows, served by the core started in the constructor. */
static const char MAIN_PAGE_URL[] = "http://127.0.0.1:19999/app/tilecask.html";

/* The one serial port object, null while the GPS port is off. Created by setPort without a
 * parent, closed and deleted by closePort. GUI thread only. */
static QSerialPort *serPort = nullptr;

/* Share of the screen's free area (without panels and docks) that the window first takes. */
static const qreal WINDOW_SCREEN_SHARE = 0.8;

/* ---------------------------------------------------------------- start-up */

/* The window's first geometry: WINDOW_SCREEN_SHARE of the screen's available area, centred on
 * it. */
static QRect firstGeometry(const QScreen &screen)
{
    QRect area = screen.availableGeometry();
    return QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, area.size() * WINDOW_SCREEN_SHARE, area);
}

/* The message after a failed installation of the shipped packs. */
static QString packInstallError(const QString &dataFolder)
{
    qint64 needed = packBytesNeeded(), free = packBytesFree();
    QLocale here;
    if (free < needed)
        return QString("There is not enough space in the data folder %1 for the charts that come with tidewisp: "
                       "they need %2, and %3 are free there. Make room on that disk, then start tidewisp again.")
            .arg(dataFolder, here.formattedDataSize(needed, 1, QLocale::DataSizeSIFormat),
                 here.formattedDataSize(free, 1, QLocale::DataSizeSIFormat));
    return QString("tidewisp could not copy the charts that come with it into its data folder %1. Check that "
                   "folder and its files (they should be yours and writable), then start tidewisp again.")
        .arg(dataFolder);
}

/* The message when the core's server does not listen: without it the page would come from
 * whatever else answers on the port, and this run's key would go to it. */
static QString serverError()
{
    int err = appGet(&httpdBindError);
    if (err == EADDRINUSE)
        return QString("Port %1 on this computer is in use by another program (perhaps tidewisp of another "
                       "user), and tidewisp needs it for its charts. End that program, then start tidewisp again.")
            .arg(twApp.port);
    return QString("tidewisp cannot serve its charts on %1:%2 (%3). Start tidewisp again; if this stays, "
                   "restart the computer.")
        .arg(twApp.address)
        .arg(twApp.port)
        .arg(err != 0 ? QString::fromLocal8Bit(strerror(err)) : QString("no socket"));
}

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    QString dataFolder = packDataFolder();
    /* Every file below is a bare name: in any other folder the packs and keys would land in
     * the folder the program was started from. */
    if (!QDir::setCurrent(dataFolder)) {
        startErrorText = QString("tidewisp cannot enter its data folder %1. Make that folder yours, then start "
                                 "tidewisp again.")
                             .arg(dataFolder);
        return;
    }
    if (packInstall() < 0) {
        startErrorText = packInstallError(dataFolder);
        return;
    }
    /* Before the core opens them: a damaged pack or trip database would serve nothing. */
    TripRescue rescue = repairDataFolder(dataFolder);

    /* Start-up does not restore the last port: the menu starts "Off" at 4800 baud. */
    getSerialInfo();

    char device[DEVICE_STRING_SIZE];
    deviceString(device);
    /* A fresh key every run, set before the server starts: the core reads it without a lock. */
    QByteArray requestKey = requestKeyMake();
    httpdSetRequestKey(requestKey.constData());
    /* Returns once the core's server listens, or once its accept loop ended without. */
    app_init_qt("en", device, dataFolder.toLocal8Bit().constData(), "tidewisp");
    if (appGet(&httpd_running) == 0) {
        startErrorText = serverError();
        return;
    }

    webView = new rwv(this);
    webView->setAttribute(Qt::WA_AcceptTouchEvents, false);
    webView->setContextMenuPolicy(Qt::NoContextMenu);
    webView->setZoomFactor(1.0);
    MyQWebEnginePage *page = new MyQWebEnginePage(this);
    webView->setPage(page);
    /* Brings the page back when the web engine's renderer dies (out of memory, a crash). */
    new RendererWatch(webView, page);
    page->profile()->setUrlRequestInterceptor(new RequestKeyInterceptor(requestKey, QUrl(MAIN_PAGE_URL), this));
    page->load(QUrl(MAIN_PAGE_URL, QUrl::TolerantMode));
    setCentralWidget(webView);
    setUnifiedTitleAndToolBarOnMac(true);
    /* Left to the toolkit, the window would open at 200x100 with the page behind a scroll bar. */
    if (const QScreen *where = screen())
        setGeometry(firstGeometry(*where));
    showRepairNotice(this, rescue);
}

/* The children (view, page, menu) go with the window. An open port is left to the process's
 * end, as are the core's threads and databases. */
MainWindow::~MainWindow() = default;

void MainWindow::linkClickedSlot(QUrl url)
{
    QDesktopServices::openUrl(url);
}

/* ---------------------------------------------------------------- the GPS Port menu */

void MainWindow::getSerialInfo()
{
    portMenu = new QMenu("GPS Port", this);
    portGroup = new QActionGroup(portMenu);
    portMenu->addAction("Off", this, &MainWindow::closePort);
    portMenu->addSeparator();
    /* Read once: a device plugged in later is listed at the next start. */
    for (const QString &location : serialPortLocations())
        portGroup->addAction(portMenu->addAction(location));
    portMenu->addSeparator();
    portMenu->addAction("4800 Baud", this, &MainWindow::b4800);
    portMenu->addAction("9600 Baud", this, &MainWindow::b9600);
    portMenu->addAction("38400 Baud", this, &MainWindow::b38400);
    menuBar()->addMenu(portMenu);
    connect(portGroup, &QActionGroup::triggered, this, &MainWindow::setPort);

    baudRate = 4800;
    portName = "Off";
    checkPort();
}

void MainWindow::checkPort()
{
    QString baudText;
    if (baudRate == 38400 || baudRate == 9600 || baudRate == 4800)
        baudText = QString::number(baudRate) + " Baud";
    for (QAction *entry : portMenu->actions()) {
        entry->setCheckable(true);
        /* A separator's empty text never equals portName, nor baudText, which is never empty
         * here: baudRate is only ever one of the three rates. */
        entry->setChecked(entry->text() == portName || entry->text() == baudText);
        qDebug() << entry->text();
    }
    QFile key("usbport.key");
    if (key.open(QIODevice::WriteOnly)) {
        key.write(portName.toLocal8Bit() + '\n' + QByteArray::number(baudRate));
        key.close();
    }
}

void MainWindow::setPort(QAction *action)
{
    if (serPort != nullptr)
        closePort();
    portName = action->text();
    serPort = new QSerialPort(portName);
    qDebug() << portName;
    serPort->setBaudRate(baudRate, QSerialPort::AllDirections);
    qDebug() << serPort->open(QIODevice::ReadOnly);
    qDebug() << "Baud rate:" << serPort->baudRate(QSerialPort::AllDirections);
    qDebug() << "Data bits:" << serPort->dataBits();
    qDebug() << "Stop bits:" << serPort->stopBits();
    qDebug() << "Parity:" << serPort->parity();
    qDebug() << "Flow control:" << serPort->flowControl();
    qDebug() << "Read buffer size:" << serPort->readBufferSize();
    connect(serPort, &QSerialPort::readyRead, this, &MainWindow::dataReady);
    /* A device that disappears (a USB GPS unplugged, a hung-up line) leaves the port open and
     * reporting an error on every event-loop turn: a busy loop. Unplugged USB adapters report
     * a resource error; a hung-up line reads only end-of-file, which comes as a read error.
     * Either closes the port as choosing "Off" does. The close is queued because the port must
     * not be deleted inside its own signal, and applies only if this port is still the chosen
     * one by then. */
    QPointer<QSerialPort> failing = serPort;
    connect(serPort, &QSerialPort::errorOccurred, this, [this, failing](QSerialPort::SerialPortError error) {
        if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError)
            return;
        QTimer::singleShot(0, this, [this, failing] {
            if (failing != nullptr && failing == serPort)
                closeFailedPort();
        });
    });
    checkPort();
}

void MainWindow::closeFailedPort()
{
    qDebug() << "GPS port lost:" << portName << serPort->errorString();
    closePort();
}

void MainWindow::closePort()
{
    if (serPort != nullptr) {
        serPort->close();
        delete serPort;
        serPort = nullptr;
        portName = "Off";
    }
    checkPort();
}

void MainWindow::chooseBaudRate(int rate)
{
    baudRate = rate;
    if (serPort != nullptr)
        serPort->setBaudRate(baudRate);
    checkPort();
}

void MainWindow::b4800() { chooseBaudRate(4800); }
void MainWindow::b9600() { chooseBaudRate(9600); }
void MainWindow::b38400() { chooseBaudRate(38400); }

/* ---------------------------------------------------------------- serial lines */

void MainWindow::dataReady()
{
    if (serPort == nullptr)
        return;
    /* Another position source: read and drop, so the port's buffer does not fill; the line
     * buffer keeps what it held. */
    if (nmeaGpsSource() != 1) {
        serPort->readAll();
        return;
    }
    static QByteArray serialBuffer; /* bytes after the last line feed; GUI thread only */
    serialFrameLines(serialBuffer, serPort->readAll(), nmea_update);
}
