/* hosthooks.cpp - the host hooks the core calls by name (declared in core/hosthooks.h):
 * postShare hands a share to the mail client; beginSerial and rateApp have nothing to do on
 * this platform.
 *
 * The hooks run on the core's connection threads, several at once; they keep no state and
 * touch no widget. Tested by shell/tests/hosthooks_test.cpp. */
#include "core/hosthooks.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QString>
#include <QUrl>

/* Percent-encodes every byte of text's UTF-8 form but A-Z a-z 0-9 - . _ ~, with upper-case
 * hex digits: a blank is "%20" (never "+"), "&" and "=" cannot end the field early. A null
 * text is empty; bytes that are not UTF-8 become U+FFFD before encoding. */
static QByteArray shareEncode(const char *text)
{
    return QUrl::toPercentEncoding(QString::fromUtf8(text != nullptr ? text : ""));
}

/* Builds the address here, on the connection thread, and has the GUI thread open it: the
 * desktop services are GUI-thread objects. Queued calls run in the order they were posted, so
 * shares open in order. Returns at once; the mail client is not waited for. */
void postShare(const char *subject, const char *body)
{
    QByteArray address = "mailto:?subject=" + shareEncode(subject) + "&body=" + shareEncode(body);
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr)
        return;
    QMetaObject::invokeMethod(
        app, [address] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(address), QUrl::TolerantMode)); },
        Qt::QueuedConnection);
}

/* The page's "Bluetooth/Serial" choice: serial ports are opened from the "GPS Port" menu. */
void beginSerial(void) {}

/* No rating text on this platform: "/rateApp" answers with an empty body. */
const char *rateApp(const void *, const void *) { return nullptr; }
