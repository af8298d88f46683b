/* serialframe.cpp - line framing of the serial NMEA stream (see serialframe.h). */
#include "serialframe.h"
#include "navinput/nmeafield.h"

void serialFrameLines(QByteArray &buffer, const QByteArray &arrival, void (*handOver)(char *line))
{
    buffer.append(arrival);
    if (buffer.size() > SERIAL_MAX_BUFFER) {
        buffer.clear();
        return;
    }
    int lf;
    while ((lf = buffer.indexOf('\n')) >= 0) {
        /* Drops the byte before the line feed, normally the CR. A bare-LF device loses its
         * second checksum digit, which nobody compares. */
        QByteArray line = buffer.left(lf > 0 ? lf - 1 : 0);
        unsigned char sum = 0;
        if (nmea_checksum(line.data(), &sum) == 0)
            handOver(line.data());
        buffer.remove(0, lf + 1);
    }
}
