/* mainwindow.h - the program's one window: start-up of the whole program (data folder, the
 * shipped packs, the device string, the core), the web view as its only content, and the
 * "GPS Port" menu that feeds a serial NMEA device's lines to nmea_update.
 *
 * Everything here runs on the GUI thread. Tested by shell/tests/mainwindow_test.cpp and,
 * with a real display, shell/tests/program_test.cpp. */
#pragma once

#include <QMainWindow>
#include <QString>
#include <QUrl>

class QAction;
class QActionGroup;
class QMenu;
class rwv;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    /* Runs the whole start-up before returning: the window is shown by the caller. A start-up
     * that cannot go on stops where it is, before the page is loaded, and leaves startError(). */
    MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    /* Why the start-up could not go on, for the user; empty when the window runs on its core. */
    const QString &startError() const { return startErrorText; }

private slots:
    void linkClickedSlot(QUrl url);
    void setPort(QAction *action);
    void closePort();
    void b4800();
    void b9600();
    void b38400();
    void dataReady();

private:
    /* Builds the "GPS Port" menu and leaves the port off at 4800 baud (checkPort runs last). */
    void getSerialInfo();
    /* Check marks from portName and baudRate, then rewrites usbport.key. */
    void checkPort();
    /* The three baud slots: the rate, on the open port too, then checkPort. */
    void chooseBaudRate(int rate);
    /* A port whose device disappeared (resource or read error) is closed as "Off" closes it. */
    void closeFailedPort();

    rwv *webView = nullptr;            /* central widget; child of the window */
    QMenu *portMenu = nullptr;         /* "GPS Port"; child of the window */
    QActionGroup *portGroup = nullptr; /* the port entries; child of portMenu */
    QString portName;                  /* system location of the chosen port, or "Off" */
    int baudRate = 0;                  /* 4800, 9600 or 38400 once getSerialInfo ran */
    QString startErrorText;            /* set by the constructor when the start-up stopped */
};
