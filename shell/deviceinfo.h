/* deviceinfo.h - the device string "M|serial|os model|host|" that identifies this machine to
 * the page and the publisher's server, and the platform layer that asks the machine for its
 * hardware serial number and model identifier.
 *
 * Built once on the GUI thread at start-up. Tested by shell/tests/deviceinfo_test.cpp. */
#pragma once

#include <QByteArray>
#include <QString>

/* The string's buffer: at most 255 bytes of text, the size the core and the server expect. */
#define DEVICE_STRING_SIZE 256

/* Fills out with "M|%s|%s %s|%s|": serialOut reduced to ASCII letters and digits, os, one
 * blank, modelOut reduced to ASCII letters, digits, ",", "." and "-", and host. The two
 * outputs count up to their first NUL byte. A longer result is cut after 255 bytes (which may
 * drop the last "|" and split a UTF-8 character). */
void deviceStringBuild(char (&out)[DEVICE_STRING_SIZE], const QByteArray &serialOut, const QByteArray &modelOut,
                       const QString &os, const QString &host);

/* The machine's raw serial-number and model outputs, unfiltered; empty when the machine does
 * not tell. macOS asks ioreg through /bin/bash (up to 30 s each); Linux reads the firmware's
 * DMI table under /sys/class/dmi/id (product_serial is readable by root only). */
void deviceQueries(QByteArray &serialOut, QByteArray &modelOut);

/* The Linux layer over a given DMI folder: product_serial and product_name, each at most
 * DEVICE_STRING_SIZE bytes, empty when missing or unreadable. */
void deviceQueryDmi(const QString &folder, QByteArray &serialOut, QByteArray &modelOut);

/* deviceQueries, the operating system's name and version and the host name, built. */
void deviceString(char (&out)[DEVICE_STRING_SIZE]);
