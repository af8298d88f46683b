/* requestkey.h - the per-run request key: a fresh random text made at every start, handed to
 * the core before its server starts, and added by the web view to each of its requests for
 * the core's origin. Links opened outside the window (mail, chat, bookmarks, another browser)
 * and local tools reach the core without it and are refused there.
 *
 * The key lives in memory only: it is never logged, written to a file or served, and goes to
 * no other origin. GUI thread. Tested by shell/tests/mainwindow_test.cpp (the window's own
 * requests against outside ones) and shell/tests/binary_test.cpp (the program under a real
 * browser and curl). */
#pragma once

#include <QByteArray>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

/* Random bytes in a key, 128 bits; its text is twice as many hexadecimal digits. */
#define REQUEST_KEY_BYTES 16

/* A new key: REQUEST_KEY_BYTES bytes from the system's cryptographic generator, written as
 * lower-case hexadecimal. Without a generator the program cannot protect its core and stops
 * (qFatal) rather than run unkeyed. */
QByteArray requestKeyMake();

/* Adds the key, in the core's request-key header, to every request of the profile it is set
 * on whose scheme, host and port are those of origin; requests elsewhere never see it. Holds
 * its own copy of the key and wipes it when destroyed. */
class RequestKeyInterceptor : public QWebEngineUrlRequestInterceptor
{
public:
    RequestKeyInterceptor(const QByteArray &key, const QUrl &origin, QObject *parent);
    ~RequestKeyInterceptor() override;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

private:
    QByteArray m_key;
    QUrl m_origin;
};
