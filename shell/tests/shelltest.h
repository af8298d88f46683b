/* shelltest.h - what the shell's tests share: the serial-port list the tests hand to the
 * window, a temporary home folder, a bounded wait that keeps the event loop running, and
 * file and resource bytes. */
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

#include "testutil.h"

/* What serialPortLocations() returns to the window; set before the window is made. */
extern QStringList testSerialPorts;

/* A fresh folder made the home folder of this process (HOME, with XDG_DATA_HOME unset) for
 * its lifetime; the previous values come back afterwards. */
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const { return QString::fromStdString(dir_.path()); }
private:
    TempDir dir_;
    QByteArray oldHome_, oldDataHome_;
    bool hadDataHome_ = false;
};

/* Runs the event loop until done() is true or timeoutMs passed; returns done(). */
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 10000);

/* A file's bytes; empty when it cannot be read. */
QByteArray fileBytes(const QString &path);
