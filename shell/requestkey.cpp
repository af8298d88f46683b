/* requestkey.cpp - the per-run request key and the view's interceptor that sends it (see
 * requestkey.h). */
#include "requestkey.h"
#include "core/httpd.h"

#include <QtGlobal>
#include <QWebEngineUrlRequestInfo>

#include <openssl/crypto.h>
#include <openssl/rand.h>

static_assert(2 * REQUEST_KEY_BYTES <= HTTPD_KEY_MAX, "the core must accept the whole key");

QByteArray requestKeyMake()
{
    static const char hexDigits[] = "0123456789abcdef";
    unsigned char raw[REQUEST_KEY_BYTES];
    if (RAND_bytes(raw, (int)sizeof raw) != 1)
        qFatal("no cryptographic random source for the request key");
    QByteArray key(2 * (int)sizeof raw, '\0');
    for (size_t i = 0; i < sizeof raw; i++) {
        key[(int)(2 * i)] = hexDigits[raw[i] >> 4];
        key[(int)(2 * i + 1)] = hexDigits[raw[i] & 0x0F];
    }
    OPENSSL_cleanse(raw, sizeof raw);
    return key;
}

RequestKeyInterceptor::RequestKeyInterceptor(const QByteArray &key, const QUrl &origin, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), m_key(key), m_origin(origin)
{
}

/* Wipes the key's bytes. The window's other copy has gone by then, so these are the only
 * ones (a copy still shared elsewhere would be detached first and only ours wiped). */
RequestKeyInterceptor::~RequestKeyInterceptor()
{
    OPENSSL_cleanse(m_key.data(), (size_t)m_key.size());
}

/* Called by the web engine on the GUI thread for every request of the profile, the page's own
 * scripts' included. A sub-resource may name any host, so the origin is checked each time. */
void RequestKeyInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    const QUrl url = info.requestUrl();
    if (url.scheme() == m_origin.scheme() && url.host() == m_origin.host() && url.port(80) == m_origin.port(80))
        info.setHttpHeader(HTTPD_KEY_HEADER, m_key);
}
