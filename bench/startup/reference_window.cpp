// The floor for start-up: a bare Qt Quick window with one rectangle, timed like the program.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstdio>

int main(int argc, char *argv[]) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    QGuiApplication application(argc, argv);
    // The graphics API has to be chosen before the first window is made, so this stands above the
    // view.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QQuickView view;
    view.setColor(Qt::white);
    view.resize(420, 760);
    // The direct connection reads the clock on the thread that emits the signal, without a wait in
    // the GUI thread's queue.
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&sinceStart]() {
        static bool reported = false;
        if (!reported) {
            reported = true;
            // firstFrameMs searches for this wording, so both change together.
            std::fprintf(stderr, "First frame drawn %lld ms after start\n", static_cast<long long>(sinceStart.elapsed()));
        }
    }, Qt::DirectConnection);
    view.show();
    return application.exec();
}
