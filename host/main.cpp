#include "platform_services.h"
#include "single_instance.h"

#include "app_root.h"
#include "main.h"
#include "lifecycle.h"
#include "services/process_exit.h"
#include "services/tray_service.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"
#include "kelvaro/platform/window_manager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>

#include <memory>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Without a display the program still serves uploads: it runs offscreen.
void chooseDisplay() {
#if defined(Q_OS_LINUX)
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    else if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen"); // falls through to offscreen if none connects
    else
        qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
#endif
}

#ifdef Q_OS_UNIX
// SIGTERM (a service manager, a shutdown) and SIGINT (Ctrl+C) take the road of "Exit Kelvaro".
// The handler only writes the signal's number into a socket; the event loop reads it there.
int signalSocket[2] = {-1, -1};

void onExitSignal(int number) {
    const int saved = errno;
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(signalSocket[1], &byte, 1);
    errno = saved;
}

std::unique_ptr<QSocketNotifier> takeExitSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSocket) != 0) {
        qCWarning(lcStartup) << "Exit signals are not taken: no socket pair";
        return nullptr;
    }
    ::fcntl(signalSocket[1], F_SETFL, O_NONBLOCK);
    auto notifier = std::make_unique<QSocketNotifier>(signalSocket[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [] {
        char byte = 0;
        if (::read(signalSocket[0], &byte, 1) == 1)
            kelvaro::app::requestExit(QString::fromLatin1(byte == SIGTERM ? "SIGTERM" : "SIGINT"));
    });
    struct sigaction action {};
    action.sa_handler = onExitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT})
        ::sigaction(number, &action, nullptr);
    return notifier;
}
#endif

} // namespace

int main(int argc, char *argv[]) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    const bool offscreenAsked = qgetenv("QT_QPA_PLATFORM") == "offscreen";
    chooseDisplay();

    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Kelvaro"));
    QApplication::setApplicationName(QStringLiteral("Kelvaro Computer"));
    QApplication::setApplicationVersion(QStringLiteral(KELVARO_VERSION_TEXT));
    // The window hides instead of closing; the process ends only when asked to.
    QApplication::setQuitOnLastWindowClosed(false);
    kelvaro::installDebugLog();

    // A second start (login plus a click on the menu entry) shows the running copy instead.
    kelvaro::host::SingleInstance single;
    const auto claimed = single.claim([]() {
        try {
            auto &window = kelvaro::platform::Platform::service<kelvaro::platform::WindowManager>();
            window.show();
            window.focus();
        } catch (const std::exception &e) {
            qCWarning(lcStartup).noquote() << QStringLiteral("Single instance show error: ") + kelvaro::errorText(e);
        }
    });
    if (claimed == kelvaro::host::SingleInstance::Outcome::HandedOver) {
        qCInfo(lcStartup) << "Kelvaro Computer is already running: its window was brought forward";
        return 0;
    }
    if (claimed == kelvaro::host::SingleInstance::Outcome::AlreadyRunning) {
        // Busy or stuck, it still holds the port and the files: a second copy would only fight it.
        qCInfo(lcStartup).noquote() << QStringLiteral("Kelvaro Computer is already running (process %1) but did not answer; "
                                                      "this start ends")
                                           .arg(single.holder());
        return 0;
    }

    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        if (!offscreenAsked)
            qCWarning(lcStartup) << "No display available: running offscreen, no window will appear";
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    QApplication::setWindowIcon(QIcon(QString::fromLatin1(kelvaro::app::TrayService::iconAsset)));

    // The main window's definition; App applies its own size and title once it is ready.
    QQuickView view;
    view.resize(420, 760);
    view.setTitle(QStringLiteral("Kelvaro Computer"));
    QObject::connect(&view, &QWindow::visibleChanged, &view, [&sinceStart](bool visible) {
        static bool reported = false;
        if (visible && !reported) {
            reported = true;
            qCInfo(lcStartup) << "Main window shown" << sinceStart.elapsed() << "ms after start";
        }
    });

    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&sinceStart]() {
        static bool reported = false;
        if (!reported) {
            reported = true;
            qCInfo(lcStartup) << "First frame drawn" << sinceStart.elapsed() << "ms after start";
        }
    }, Qt::DirectConnection);

    // Made in this order, freed in the reverse one: the platform's services, then App's.
    kelvaro::app::Lifecycle lifecycle([&view] { kelvaro::host::registerPlatformServices(view); });
#ifdef Q_OS_UNIX
    const std::unique_ptr<QSocketNotifier> exitSignals = takeExitSignals();
#endif
    kelvaro::app::takeQuitRequests(application);
    kelvaro::runDetached(
        [](QQuickView &view) -> QCoro::Task<> { co_await kelvaro::app::main(view); }(view),
        QStringLiteral("App main error: "), lcStartup());
    const int status = application.exec();
    lifecycle.shutDown(view);
    qCInfo(lcStartup) << "Kelvaro Computer ended with status" << status;
    return status;
}
