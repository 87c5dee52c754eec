#pragma once

#include "screens/screen.h"

#include "kelvaro/platform/window_manager.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQuickView;

namespace kelvaro::app {

// The root application object: the frame, the navigation and the window's
// close behaviour (closing hides the window so uploads go on in the background).
class BrevantaDesktopApp : public QObject, public platform::WindowListener {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(kelvaro::app::Navigator *navigator READ navigator CONSTANT)
public:
    explicit BrevantaDesktopApp(QObject *parent = nullptr);
    ~BrevantaDesktopApp() override;

    QString title() const { return QStringLiteral("Kelvaro Computer"); }
    Navigator *navigator() { return &_navigator; }

    // Shows the first screen.
    void start();

    void onWindowClose() override;

private:
    void initState();
    void dispose();

    Navigator _navigator;
    bool _listening = false;
};

// Makes the program's QML module and images known to the view's engine.
void registerQmlTypes(QQuickView &view);

// Runs the user interface with BrevantaDesktopApp as its root; the view owns the root.
BrevantaDesktopApp *runApp(QQuickView &view);

} // namespace kelvaro::app
