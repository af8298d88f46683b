/* qtmain.cpp - main of every shell test program: the toolkit application as the program
 * makes it (the web engine's root rule first), then the tests. */
#include "webview.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    webViewAllowRoot();
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
