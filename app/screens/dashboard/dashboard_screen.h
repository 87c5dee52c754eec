#pragma once

#include "screens/dashboard/dashboard_context.h"
#include "screens/dashboard/feedback_tab.h"
#include "screens/dashboard/settings_tab.h"
#include "screens/dashboard/surveys_tab.h"
#include "screens/dashboard/transfers_tab.h"
#include "screens/dashboard/update_banner.h"

#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <chrono>

class TestDashboardShell;

namespace kelvaro::app {

// The surveyor's home screen: header with the paired account and the online pill, four
// tabs and the update banner. The shell owns what the tabs share (the account, the media
// root, the online state) and the reachability probe; while it shows, the pairing's owner
// keeps the presence and watches for the phone's unpairing. Each tab and the banner is a
// child state object, parented here so its timers and listeners end with the dashboard.
class DashboardScreenState : public DashboardContext {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app")
    friend class ::TestDashboardShell;
    Q_PROPERTY(int initialTabIndex READ initialTabIndex CONSTANT)
    Q_PROPERTY(bool showStorageSetup READ showStorageSetup CONSTANT)
    Q_PROPERTY(int currentTabIndex READ currentTabIndex WRITE setCurrentTabIndex NOTIFY currentTabIndexChanged)
    Q_PROPERTY(bool isOnline READ isOnline NOTIFY onlineChanged)
    Q_PROPERTY(CloudRoad cloudRoad READ cloudRoad NOTIFY cloudRoadChanged)
    Q_PROPERTY(QString cloudRoadText READ cloudRoadText NOTIFY cloudRoadChanged)
    Q_PROPERTY(QString cloudRoadToolTip READ cloudRoadToolTip NOTIFY cloudRoadChanged)
    Q_PROPERTY(QString pairedEmail READ pairedEmail NOTIFY pairedInfoChanged)
    Q_PROPERTY(QString pairedUid READ pairedUid NOTIFY pairedInfoChanged)
    Q_PROPERTY(QString mediaDirectory READ mediaDirectory NOTIFY mediaDirectoryChanged)
    Q_PROPERTY(QString signInStatus READ signInStatus NOTIFY signInStatusChanged)
    Q_PROPERTY(bool needsRePair READ needsRePair NOTIFY signInStatusChanged)
    Q_PROPERTY(QString lanProblem READ lanProblem NOTIFY lanProblemChanged)
    Q_PROPERTY(kelvaro::app::SurveysTabState *surveys READ surveys CONSTANT)
    Q_PROPERTY(kelvaro::app::TransfersTabState *transfers READ transfers CONSTANT)
    Q_PROPERTY(kelvaro::app::SettingsTabState *settings READ settings CONSTANT)
    Q_PROPERTY(kelvaro::app::FeedbackTabState *feedback READ feedback CONSTANT)
    Q_PROPERTY(kelvaro::app::UpdateBannerState *updateBanner READ updateBanner CONSTANT)
public:
    // What the header's pill says of the road to the cloud.
    enum CloudRoad { Online, Offline, NotSignedIn, Refused };
    Q_ENUM(CloudRoad)

    static constexpr int tabCount = 4;
    static constexpr std::chrono::milliseconds reachabilityInterval{5000};
    static constexpr std::chrono::milliseconds probeLimit{2000};
    // Where the reachability probe looks: a public resolver's address (port 53 unless the
    // setting says "address:port") and a public host name. Settings, so tests can point
    // them at loopback.
    static constexpr const char *resolverKey = "reachability_resolver";
    static constexpr const char *hostNameKey = "reachability_host";
    static constexpr const char *defaultResolver = "1.1.1.1";
    static constexpr const char *defaultHostName = "example.com";

    // What the header, the live card and Settings say while the cloud cannot be used.
    static constexpr const char *notSignedInText = "क्लाउड साइन-इन नहीं है (Not signed in)";
    static constexpr const char *refusedText = "क्लाउड ने खाता अस्वीकार किया (Account refused)";
    // The pill's word and tooltip while the cloud cannot be used as the account.
    static constexpr const char *notSignedInPill = "साइन-इन नहीं (Not signed in)";
    static constexpr const char *notSignedInTip = "इंटरनेट जुड़ा है, पर क्लाउड साइन-इन नहीं है (Online, not signed in)";
    static constexpr const char *refusedPill = "अस्वीकृत (Refused)";
    static constexpr const char *refusedTip = "इंटरनेट जुड़ा है, पर क्लाउड ने खाता अस्वीकार किया (Online, account refused)";

    DashboardScreenState(Navigator &navigator, int initialTabIndex, bool showStorageSetup);
    ~DashboardScreenState() override;

    int initialTabIndex() const { return _initialTabIndex; }
    bool showStorageSetup() const { return _showStorageSetup; }
    int currentTabIndex() const { return _currentTabIndex; }
    void setCurrentTabIndex(int index);
    bool isOnline() const { return _isOnline; }
    // The internet first (without it nothing reaches the cloud), then the sign-in.
    CloudRoad cloudRoad() const;
    QString cloudRoadText() const;
    QString cloudRoadToolTip() const;
    QString signInStatus() const override;
    // Why the LAN server is not running when it could not start ("" otherwise): the phone's
    // uploads cannot arrive, and the surveyor is told where to look.
    QString lanProblem() const;

    SurveysTabState *surveys() const { return _surveys; }
    TransfersTabState *transfers() const { return _transfers; }
    SettingsTabState *settings() const { return _settings; }
    FeedbackTabState *feedback() const { return _feedback; }
    UpdateBannerState *updateBanner() const { return _updateBanner; }

    void initState() override;
    void dispose() override;

    // The view calls this once its first frame is drawn: the storage set-up may be offered.
    Q_INVOKABLE void firstFrameDrawn();
    // "Disconnect & Sign Out".
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void rePair() override;

    QCoro::Task<> _loadPairedInfo();
    QCoro::Task<> _signOut();
    QCoro::Task<> _checkInternetReachability();

signals:
    void currentTabIndexChanged();
    void onlineChanged();
    void lanProblemChanged();
    void cloudRoadChanged();

private:
    void _onPairingChanged();

    int _initialTabIndex;
    bool _showStorageSetup;
    int _currentTabIndex;
    bool _isOnline = true;
    QTimer _reachabilityTimer;
    QMetaObject::Connection _pairingListener;
    quint64 _endingsSeen = 0;
    QString _cloudAccount;
    bool _watching = false;
    bool _firstFrameSeen = false;
    // Probes overlap (a tick does not wait for the last one); only the newest that has
    // answered may change the pill, so an older answer arriving late is dropped.
    quint64 _probesStarted = 0;
    quint64 _probeShown = 0;

    SurveysTabState *_surveys;
    TransfersTabState *_transfers;
    SettingsTabState *_settings;
    FeedbackTabState *_feedback;
    UpdateBannerState *_updateBanner;
};

} // namespace kelvaro::app
