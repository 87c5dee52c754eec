#pragma once

#include "screens/dashboard/transfer_list_model.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

namespace kelvaro::app {

class DashboardContext;

// The live sync tab: the live card, the transfers in progress and the recently saved ones.
// The tracker publishes on every progress step; the tab applies the newest lists at most a
// few times a second.
class TransfersTabState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the dashboard")
    Q_PROPERTY(kelvaro::app::TransferListModel *active READ active CONSTANT)
    Q_PROPERTY(kelvaro::app::TransferListModel *recent READ recent CONSTANT)
    Q_PROPERTY(LiveState liveState READ liveState NOTIFY liveCardChanged)
    Q_PROPERTY(QString liveTitle READ liveTitle NOTIFY liveCardChanged)
    Q_PROPERTY(QString liveSubtitle READ liveSubtitle NOTIFY liveCardChanged)
    Q_PROPERTY(QString liveBadge READ liveBadge NOTIFY liveCardChanged)
    Q_PROPERTY(bool liveBusy READ isLiveBusy NOTIFY liveCardChanged)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY listsChanged)
    Q_PROPERTY(QString activeHeading READ activeHeading NOTIFY listsChanged)
    Q_PROPERTY(QString recentHeading READ recentHeading NOTIFY listsChanged)
    Q_PROPERTY(QString showingNote READ showingNote NOTIFY listsChanged)
    Q_PROPERTY(QString loadMoreText READ loadMoreText NOTIFY listsChanged)
public:
    // CloudRefused: paired, but the cloud cannot be used as the account (not signed in, or
    // refused); files still arrive over the LAN.
    enum LiveState { Disconnected, Receiving, Ready, CloudRefused };
    Q_ENUM(LiveState)

    static constexpr const char *cloudRefusedHint =
        "Wi-Fi से फ़ाइलें आती रहेंगी; क्लाउड सिंक के लिए QR कोड से पुनः कनेक्ट करें।";

    // Of several transfers, how many have stalled.
    static constexpr const char *pausedCountText = "%1 रुका हुआ";

    static constexpr int recentStep = 10;
    static constexpr int repaintIntervalMs = 200;

    explicit TransfersTabState(DashboardContext &dashboard);

    TransferListModel *active() { return &_activeModel; }
    TransferListModel *recent() { return &_recentModel; }
    LiveState liveState() const;
    QString liveTitle() const;
    QString liveSubtitle() const;
    QString liveBadge() const;
    // The busy sign moves while something is arriving; it stops when every transfer is paused.
    bool isLiveBusy() const;
    bool isEmpty() const { return _active.isEmpty() && _recent.isEmpty(); }
    QString activeHeading() const;
    QString recentHeading() const;
    // "दिखा रहे हैं: 1-10", only with more than 10 recent transfers.
    QString showingNote() const;
    // The load-more button's text; "" when everything is shown.
    QString loadMoreText() const;
    int recentDisplayLimit() const { return _recentDisplayLimit; }

    void start();
    void stop();

    // The live card's "Re-Pair".
    Q_INVOKABLE void rePair();
    // "Load More": ten more recent cards.
    Q_INVOKABLE void loadMore();
    // A recent card was clicked: opens its file, or failing that its survey folder.
    Q_INVOKABLE void openRecent(int row);

    QCoro::Task<> _openTransferFile(TransferItemPtr item);

signals:
    void liveCardChanged();
    void listsChanged();

private:
    void scheduleRepaint();
    void repaint();

    DashboardContext &_dashboard;
    TransferListModel _activeModel;
    TransferListModel _recentModel;
    TransferList _active;
    TransferList _recent;
    int _recentDisplayLimit = recentStep;
    QTimer _repaintTimer;
    QElapsedTimer _sinceRepaint;
    QMetaObject::Connection _activeListener;
    QMetaObject::Connection _recentListener;
};

} // namespace kelvaro::app
