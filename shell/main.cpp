/* main.cpp - the program's entry: the check that a display is there, the toolkit application,
 * the checks that the data folder can be written and that no other program serves it, one
 * MainWindow (which starts everything else in its constructor) and the event loop. A start that
 * cannot go on says why (startmessage.h) and ends with a non-zero status. */
#include "mainwindow.h"
#include "packinstall.h"
#include "singleinstance.h"
#include "startmessage.h"
#include "webview.h"

#include <QApplication>
#include <QStyleFactory>

#ifndef Q_OS_MACOS
#include <xcb/xcb.h>
#endif

/* false when the toolkit would find no display to open its window on: it would abort with a core
 * file and a hint to reinstall the program. A platform chosen in QT_QPA_PLATFORM is the user's
 * (offscreen, wayland ...) and left to the toolkit. */
static bool displayReachable()
{
#ifdef Q_OS_MACOS
    return true;
#else
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true;
    xcb_connection_t *display = xcb_connect(nullptr, nullptr);
    bool reachable = xcb_connection_has_error(display) == 0;
    xcb_disconnect(display);
    return reachable;
#endif
}

int main(int argc, char *argv[])
{
    if (!displayReachable()) {
        QString display = qEnvironmentVariable("DISPLAY");
        return startFail(QString("no display to open the window on: %1, and QT_QPA_PLATFORM chooses no other "
                                 "platform. Set DISPLAY to a running X server, or start the program under "
                                 "xvfb-run, as tools/run.sh does.")
                             .arg(display.isEmpty() ? QString("DISPLAY is not set")
                                                    : QString("DISPLAY (%1) names no X server that answers")
                                                          .arg(display)));
    }
    webViewAllowRoot();
    QApplication app(argc, argv);
    QCoreApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents, false);
    QApplication::setStyle(QStyleFactory::create("fusion"));
    QCoreApplication::setAttribute(Qt::AA_SynthesizeTouchForUnhandledMouseEvents, false);

    /* Before anything is written: a folder that cannot take files would lose every track row and
     * document, and leave the packs in whatever folder the program was started from. */
    QString dataFolder = packDataFolder();
    QString problem = packDataFolderProblem(dataFolder);
    if (!problem.isEmpty())
        return startFail(QString("tidewisp cannot use its data folder %1, where it keeps its charts, track and log "
                                 "book: %2. Make that folder yours and writable (or set XDG_DATA_HOME to a "
                                 "folder you can write), then start tidewisp again.")
                             .arg(dataFolder, problem));

    /* Before the window: its constructor installs packs and starts the core, which a second
     * program on the same folder must not do. */
    SingleInstance instance(dataFolder);
    switch (instance.claim()) {
    case SingleInstance::Claimed:
        break;
    case SingleInstance::HandedOver:
        return 0;
    case SingleInstance::NoAnswer:
        return startFail(QString("tidewisp already runs for the data folder %1 (process %2) but does not "
                                 "respond. Wait until it responds, or end process %2, then start tidewisp again.")
                             .arg(dataFolder)
                             .arg(instance.runningPid()));
    case SingleInstance::LockUnusable:
        return startFail(QString("tidewisp cannot use its data folder %1: %2. Make that folder yours and "
                                 "writable, then start tidewisp again.")
                             .arg(dataFolder, instance.lockProblem()));
    }
    MainWindow window;
    if (!window.startError().isEmpty())
        return startFail(window.startError());
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, [&window] {
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
        window.show();
        window.raise();
        window.activateWindow();
    });
    window.show();
    return app.exec();
}
