/* startmessage.cpp - the message of a start that cannot go on (see startmessage.h). */
#include "startmessage.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>

int startFail(const QString &text)
{
    fprintf(stderr, "tidewisp: %s\n", text.toLocal8Bit().constData());
    fflush(stderr);
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr)
        return START_FAILED_STATUS;
    QMessageBox box(QMessageBox::Critical, "tidewisp", text, QMessageBox::Ok);
    bool timed = false;
    int closeMs = qEnvironmentVariableIntValue("TW_MESSAGE_CLOSE_MS", &timed);
    if (timed && closeMs >= 0)
        QTimer::singleShot(closeMs, &box, &QMessageBox::accept);
    box.exec();
    return START_FAILED_STATUS;
}
