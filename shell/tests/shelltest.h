/* shelltest.h - what the shell's tests share: the serial-port list the tests hand to the
 * window, a temporary home folder, a bounded wait that keeps the event loop running, file
 * and resource bytes, and requests made from inside a loaded page. */
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QWebEnginePage;

#include <functional>
#include <string>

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

/* The application object's settings that main makes before the window: no touch or mouse
 * synthesis, the "fusion" style. */
void setUpApplicationAsMain();

/* Runs the event loop until done() is true or timeoutMs passed; returns done(). */
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 10000);

/* The first column of the first row that sql yields on the SQLite file, as bytes, read-only
 * (waiting up to 2 s for a writer); empty when there is no row, no table or no file. */
std::string dbValue(const std::string &file, const std::string &sql);

/* A file's bytes; empty when it cannot be read. */
QByteArray fileBytes(const QString &path);

/* One synchronous GET of path made by the page's own script, so it carries whatever the view
 * adds to its requests. Fills status ("200 OK"), contentType and body (bytes as received);
 * valid is false when the script gave no answer within timeoutMs. The page must have loaded. */
Reply pageGet(QWebEnginePage *page, const std::string &path, int timeoutMs = 10000);
