#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace kelvaro::app {

class Navigator;

// Base of every screen-state object. The view named `viewName` (a QML file of the module,
// e.g. "PairingScreen") draws its properties. Asynchronous work re-checks isShown() after
// every wait before it touches the screen.
class ScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app")
    Q_PROPERTY(QString title READ title CONSTANT)
public:
    ScreenState(Navigator &navigator, const QString &viewName, QString title);

    QUrl source() const { return _source; }
    QString title() const { return _title; }
    bool isShown() const { return _shown; }
    Navigator &navigator() const { return _navigator; }

    // Called by the navigator once the view is on screen, and when it is replaced.
    virtual void initState() {}
    virtual void dispose() {}

    // Where a view of the module is.
    static QUrl viewUrl(const QString &viewName);

private:
    friend class Navigator;
    Navigator &_navigator;
    QUrl _source;
    QString _title;
    bool _shown = false;
};

// Replaces one screen by another; screens are never stacked, so there is no way back.
class Navigator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app")
    Q_PROPERTY(kelvaro::app::ScreenState *current READ current NOTIFY currentChanged)
    Q_PROPERTY(QUrl currentSource READ currentSource NOTIFY currentChanged)
public:
    // What a message bar tells; its colour follows from it, in one place (MessageBar.qml).
    enum NoticeKind { Success, Warning, Failure };
    Q_ENUM(NoticeKind)

    static constexpr int defaultNoticeMs = 4000;

    // The screens there are, and what a screen needs to be made. Screens ask for each other by
    // route, so none of them makes (or includes) another; the routes are installed once where
    // every screen is known (see screens/routes.h).
    enum class Screen { Splash, Pairing, Dashboard };
    struct Route {
        Screen screen = Screen::Splash;
        int tab = 0;               // the dashboard's first tab
        bool storageOffer = false; // the dashboard offers the storage set-up once drawn
    };
    using ScreenMaker = std::function<ScreenState *(Navigator &navigator, const Route &route)>;

    using QObject::QObject;
    ~Navigator() override;

    void replace(ScreenState *next);
    void setScreenMaker(ScreenMaker maker) { _maker = std::move(maker); }
    // Replaces the current screen by the one `route` names.
    void show(const Route &route);
    void showPairing() { show({Screen::Pairing}); }
    void showDashboard(int tab = 0, bool storageOffer = false) { show({Screen::Dashboard, tab, storageOffer}); }
    ScreenState *current() const { return _current; }
    QUrl currentSource() const { return _current ? _current->source() : QUrl(); }

    // A short message bar at the foot of the window; it stays while screens are replaced.
    void showNotice(const QString &text, NoticeKind kind, int durationMs = defaultNoticeMs) {
        emit noticeRequested(text, kind, durationMs);
    }

signals:
    void currentChanged();
    void noticeRequested(const QString &text, kelvaro::app::Navigator::NoticeKind kind, int durationMs);

private:
    QPointer<ScreenState> _current;
    ScreenMaker _maker;
};

// True while the screen behind `guard` still exists and is on screen.
inline bool stillShown(const QPointer<ScreenState> &guard) { return guard && guard->isShown(); }

} // namespace kelvaro::app
