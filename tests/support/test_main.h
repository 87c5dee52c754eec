#pragma once

#include <QApplication>
#include <QTest>

#include "kelvaro/platform/platform.h"

namespace kelvaro::test {

// Points HOME, the XDG folders and TMPDIR at a fresh temporary folder that is removed at
// exit, so no test ever touches the real user's files. Call before the application exists.
void useTemporaryHome();
QString temporaryHome();

} // namespace kelvaro::test

// Like QTEST_MAIN, but under a temporary home and with the program's own names.
#define KELVARO_TEST_MAIN(TestClass)                                                       \
    int main(int argc, char **argv) {                                                      \
        kelvaro::test::useTemporaryHome();                                                 \
        QApplication app(argc, argv);                                                      \
        QApplication::setOrganizationName(QStringLiteral("Kelvaro"));                      \
        QApplication::setApplicationName(QStringLiteral("Kelvaro Computer"));              \
        QApplication::setQuitOnLastWindowClosed(false);                                    \
        TestClass test;                                                                    \
        const int status = QTest::qExec(&test, argc, argv);                                \
        /* Registered objects (the tray's widgets among them) go while the app exists. */  \
        kelvaro::platform::Platform::reset();                                              \
        return status;                                                                     \
    }
