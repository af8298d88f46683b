/* shelltest.cpp - helpers shared by the shell's tests (see shelltest.h). */
#include "shelltest.h"

#include <QApplication>
#include <QCoreApplication>
#include <QStyleFactory>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QVariantList>
#include <QWebEnginePage>

#include <sqlite3.h>

#include <cstdlib>
#include <memory>

TempHome::TempHome()
{
    oldHome_ = qgetenv("HOME");
    hadDataHome_ = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    oldDataHome_ = qgetenv("XDG_DATA_HOME");
    qputenv("HOME", dir_.path().c_str());
    qunsetenv("XDG_DATA_HOME");
}

TempHome::~TempHome()
{
    qputenv("HOME", oldHome_);
    if (hadDataHome_)
        qputenv("XDG_DATA_HOME", oldDataHome_);
}

void setUpApplicationAsMain()
{
    QCoreApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents, false);
    QApplication::setStyle(QStyleFactory::create("fusion"));
    QCoreApplication::setAttribute(Qt::AA_SynthesizeTouchForUnhandledMouseEvents, false);
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return done();
        QTest::qWait(10);
    }
    return true;
}

std::string dbValue(const std::string &file, const std::string &sql)
{
    std::string value;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            value.assign((const char *)sqlite3_column_blob(st, 0), sqlite3_column_bytes(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

Reply pageGet(QWebEnginePage *page, const std::string &path, int timeoutMs)
{
    /* x-user-defined hands every byte over as one character (0x80..0xFF as U+F780..U+F7FF);
     * the body comes back in base64, as a NUL byte would end the text on its way out. */
    QByteArray quoted = QJsonDocument(QJsonArray{QString::fromStdString(path)}).toJson(QJsonDocument::Compact);
    QString script = "(function(){var x=new XMLHttpRequest();x.open('GET'," + QString::fromUtf8(quoted) +
                     "[0],false);x.overrideMimeType('text/plain; charset=x-user-defined');"
                     "try{x.send();}catch(e){return null;}"
                     "return [x.status+' '+x.statusText,x.getResponseHeader('Content-Type')||'',"
                     "btoa(Array.from(x.responseText,function(c){return String.fromCharCode(c.charCodeAt(0)&255);})"
                     ".join(''))];})()";
    /* Shared with the callback, which may still come after a time-out. */
    struct Answer {
        Reply reply;
        bool answered = false;
    };
    auto answer = std::make_shared<Answer>();
    page->runJavaScript(script, [answer](const QVariant &result) {
        QVariantList parts = result.toList();
        if (parts.size() == 3) {
            answer->reply.status = parts[0].toString().toStdString();
            answer->reply.contentType = parts[1].toString().toStdString();
            answer->reply.body = QByteArray::fromBase64(parts[2].toString().toLatin1()).toStdString();
            answer->reply.valid = true;
        }
        answer->answered = true;
    });
    waitUntil([&] { return answer->answered; }, timeoutMs);
    return answer->reply;
}
