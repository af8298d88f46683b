/* serialports.cpp - the machine's serial ports (see serialports.h). */
#include "serialports.h"

#include <QSerialPortInfo>

QStringList serialPortLocations()
{
    QStringList locations;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        locations << info.systemLocation();
    return locations;
}
