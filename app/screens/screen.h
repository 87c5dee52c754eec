#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QUrl>

namespace kelvaro::app {

class Navigator;

// Base of every screen-state object. The QML view at `source` draws its properties.
// Asynchronous work re-checks isShown() after every wait before it touches the screen.
class ScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
public:
    ScreenState(Navigator &navigator, QUrl source, QString title);

    QUrl source() const { return _source; }
    QString title() const { return _title; }
    bool isShown() const { return _shown; }
    Navigator &navigator() const { return _navigator; }

    // Called by the navigator once the view is on screen, and when it is replaced.
    virtual void initState() {}
    virtual void dispose() {}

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
    Q_PROPERTY(QObject *current READ current NOTIFY currentChanged)
    Q_PROPERTY(QUrl currentSource READ currentSource NOTIFY currentChanged)
public:
    using QObject::QObject;
    ~Navigator() override;

    void replace(ScreenState *next);
    ScreenState *current() const { return _current; }
    QUrl currentSource() const { return _current ? _current->source() : QUrl(); }

    // A short message at the bottom of the frame; it stays while screens are replaced.
    void showNotice(const QString &text, const QColor &background, int durationMs) {
        emit noticeRequested(text, background, durationMs);
    }

signals:
    void currentChanged();
    void noticeRequested(const QString &text, const QColor &background, int durationMs);

private:
    QPointer<ScreenState> _current;
};

// True while the screen behind `guard` still exists and is on screen.
inline bool stillShown(const QPointer<ScreenState> &guard) { return guard && guard->isShown(); }

} // namespace kelvaro::app
