/* shelltest.cpp - helpers shared by the shell's tests (see shelltest.h). */
#include "shelltest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <cstdlib>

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

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}
