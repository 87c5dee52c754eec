#pragma once

#include <QString>

#include <sys/types.h>

namespace kelvaro::test {

// A private X display (Xvfb) with a system tray host (trayer) on it, for tests of the real
// tray. Both are this test's own processes and end with it.
class XDisplayWithTray {
public:
    XDisplayWithTray() = default;
    ~XDisplayWithTray() { stop(); }
    XDisplayWithTray(const XDisplayWithTray &) = delete;
    XDisplayWithTray &operator=(const XDisplayWithTray &) = delete;

    // Starts Xvfb with a screen of `screen` ("WIDTHxHEIGHT"), and trayer unless `withTray` is
    // false; returns the display (":N") or an empty string, with the reason in error(), when
    // one is missing or does not start.
    QString start(bool withTray = true, const QString &screen = QStringLiteral("1024x768"));
    void stop();
    QString display() const { return _display; }
    QString error() const { return _error; }

private:
    pid_t _xvfb = 0;
    pid_t _trayer = 0;
    QString _display;
    QString _error;
};

} // namespace kelvaro::test

// Like KELVARO_TEST_MAIN, on a private X display with a tray host: the application must
// connect to it, so the display starts before the application exists. A missing Xvfb or
// trayer fails the suite.
#define KELVARO_TEST_MAIN_WITH_TRAY(TestClass)                                              \
    int main(int argc, char **argv) {                                                      \
        kelvaro::test::useTemporaryHome();                                                 \
        kelvaro::test::XDisplayWithTray x;                                                 \
        const QString display = x.start();                                                 \
        if (display.isEmpty()) {                                                           \
            fprintf(stderr, "FAIL: %s\n", qPrintable(x.error()));                           \
            return 1;                                                                      \
        }                                                                                  \
        qputenv("DISPLAY", display.toLocal8Bit());                                         \
        qputenv("QT_QPA_PLATFORM", "xcb");                                                 \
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
