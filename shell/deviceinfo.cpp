/* deviceinfo.cpp - the device string and the machine queries behind it (see deviceinfo.h). */
#include "deviceinfo.h"

#include <QFile>
#include <QSysInfo>

#ifdef Q_OS_MACOS
#include <QProcess>
#include <QStringList>
#endif

#include <cstdio>
#include <cstring>

/* Keeps the ASCII letters and digits of text and the characters of extra; drops everything
 * else (quotes, angle brackets, blanks, line ends, "|", anything beyond ASCII). */
static QByteArray deviceKeep(const QByteArray &raw, const char *extra)
{
    QString text = QString::fromUtf8(raw.constData()); /* up to the first NUL */
    QByteArray kept;
    for (QChar c : text) {
        ushort u = c.unicode();
        bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        bool listed = u < 0x80 && u != 0 && strchr(extra, (char)u) != nullptr;
        if (alnum || listed)
            kept.append((char)u);
    }
    return kept;
}

void deviceStringBuild(char (&out)[DEVICE_STRING_SIZE], const QByteArray &serialOut, const QByteArray &modelOut,
                       const QString &os, const QString &host)
{
    QByteArray serial = deviceKeep(serialOut, "");
    QByteArray model = deviceKeep(modelOut, ",.-");
    snprintf(out, sizeof out, "M|%s|%s %s|%s|", serial.constData(), os.toUtf8().constData(), model.constData(),
             host.toUtf8().constData());
}

/* At most the first DEVICE_STRING_SIZE bytes of file; empty when it cannot be read. */
static QByteArray deviceReadFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.read(DEVICE_STRING_SIZE);
}

void deviceQueryDmi(const QString &folder, QByteArray &serialOut, QByteArray &modelOut)
{
    serialOut = deviceReadFile(folder + "/product_serial");
    modelOut = deviceReadFile(folder + "/product_name");
}

#ifdef Q_OS_MACOS
/* Longest wait for one ioreg query. */
static const int DEVICE_QUERY_MS = 30000;

/* Runs command through /bin/bash on process and returns what it wrote to standard output. A
 * command still running after the wait is killed and its rest discarded, so the next query on
 * the same process object gets only its own output. */
static QByteArray deviceRunQuery(QProcess &process, const QString &command)
{
    QStringList args;
    args << "-c" << command;
    process.start("/bin/bash", args, QIODevice::ReadWrite);
    process.waitForFinished(DEVICE_QUERY_MS);
    QByteArray out = process.readAll();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(DEVICE_QUERY_MS);
        process.readAll();
    }
    return out;
}
#endif

void deviceQueries(QByteArray &serialOut, QByteArray &modelOut)
{
#ifdef Q_OS_MACOS
    QProcess process;
    serialOut = deviceRunQuery(process, "ioreg -rd1 -c IOPlatformExpertDevice |  awk '/IOPlatformSerialNumber/ { print $3; }'");
    modelOut = deviceRunQuery(process, "ioreg -rd1 -c IOPlatformExpertDevice |  awk '/product-name/ { print $3; }'");
#else
    deviceQueryDmi("/sys/class/dmi/id", serialOut, modelOut);
#endif
}

void deviceString(char (&out)[DEVICE_STRING_SIZE])
{
    QByteArray serialOut, modelOut;
    deviceQueries(serialOut, modelOut);
    deviceStringBuild(out, serialOut, modelOut, QSysInfo::prettyProductName(), QSysInfo::machineHostName());
}
