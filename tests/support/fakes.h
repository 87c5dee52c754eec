#pragma once

#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/documents.h"
#include "kelvaro/platform/launch_at_login.h"
#include "kelvaro/platform/opener.h"
#include "kelvaro/platform/pickers.h"
#include "kelvaro/platform/preferences.h"
#include "kelvaro/platform/tray_icon.h"
#include "kelvaro/platform/window_manager.h"

#include <QLoggingCategory>
#include <QMap>
#include <QSet>
#include <QVariant>

// Fakes of the platform interfaces for state-machine tests. Every call is written to the
// log as "call: <name>" (category kelvaro.test), so one LogCapture shows calls and the
// program's own log lines in a single order. A fake throws from any call named in `failing`.
Q_DECLARE_LOGGING_CATEGORY(lcTest)

namespace kelvaro::test {

// A base shared by the fakes, but each fake object has its own `failing` set, so a failure set on
// one leaves the others working.
class CallRecorder {
public:
    // Entries stay until the test removes them, so a listed call fails each time, not just once.
    // Removing the entry lets a retry succeed.
    QSet<QString> failing;

protected:
    // Const so that const overrides such as containsKey() can record themselves too.
    void call(const QString &name) const;
};

class FakePreferences : public platform::Preferences, public CallRecorder {
public:
    // Can be filled before the program starts, to act as settings from an earlier run. The
    // QVariant's type matters: the getters answer only for an exact QString or bool.
    QMap<QString, QVariant> values;

    bool containsKey(const QString &key) const override;
    std::optional<QString> getString(const QString &key) const override;
    std::optional<bool> getBool(const QString &key) const override;
    void setString(const QString &key, const QString &value) override;
    void setBool(const QString &key, bool value) override;
    void remove(const QString &key) override;
};

class FakeWindowManager : public platform::WindowManager, public CallRecorder {
public:
    QCoro::Task<> ensureInitialized() override;
    QCoro::Task<> waitUntilReadyToShow(platform::WindowOptions options,
                                       std::function<QCoro::Task<>()> callback) override;
    void show() override;
    void focus() override;
    void hide() override;
    void destroy() override;
    // Not logged, so polling the visibility does not clutter the call order.
    bool isVisible() const override { return visible; }
    void setPreventClose(bool prevent) override;
    // Reports the stored flag; the fake's destroy() does not consult it, so honouring it is left
    // to the caller.
    bool isPreventClose() const override { return preventClose; }
    void addListener(platform::WindowListener *listener) override;
    void removeListener(platform::WindowListener *listener) override;

    bool visible = false;
    bool preventClose = false;
    // Tells a destroyed window from a hidden one, since `visible` is false for both. A later
    // show() does not reset it.
    bool destroyed = false;
    // The options last given to waitUntilReadyToShow().
    platform::WindowOptions appliedOptions;
    // Not owned: a listener must remove itself before it dies. The fake does not call them; a test
    // raises window events by going through this list.
    QList<platform::WindowListener *> listeners;
};

class FakeLaunchAtLogin : public platform::LaunchAtLogin, public CallRecorder {
public:
    void setup(const QString &appName, const QString &appPath, const QStringList &arguments) override;
    void enable() override;
    void disable() override;
    bool isEnabled() const override;

    QString appName;
    QString appPath;
    // Can be preset to true to act as a machine where launch at login is already on.
    bool enabled = false;
};

class FakeCloudApp : public platform::CloudApp, public CallRecorder {
public:
    void initializeDefault(const platform::CloudOptions &options) override;
    // What initializeDefault() was last given; it keeps its default when that call throws.
    platform::CloudOptions options;
};

class FakeAccountService : public platform::AccountService, public CallRecorder {
public:
    std::optional<platform::CloudUser> currentUser() const override;
    QCoro::Task<platform::CloudUser> signInWithCustomToken(QString token) override;
    QCoro::Task<> signOut() override;
    QCoro::Task<QString> idToken(bool forceRefresh) override;
    // Setting this directly starts a test signed in without emitting signInStateChanged; the
    // sign-in and sign-out methods do emit it on a change.
    std::optional<platform::CloudUser> user;
    // Handed out while `user` is set, whichever account that is.
    QString idTokenText = QStringLiteral("fake-id-token");
    // Tokens the fake accepts, with the account each signs in.
    QMap<QString, platform::CloudUser> acceptedTokens;
};

// Records every write with its field map; reads find nothing, queries are empty and listeners
// never hear anything. Register it under DocumentStoreClient and DocumentStore.
class FakeDocumentStore : public platform::DocumentStoreClient, public CallRecorder {
public:
    void setPersistence(bool enabled, qint64 cacheSizeBytes) override;
    // Goes unlogged; `uncached` is the sole trace, with a repeated collection listed again.
    void keepOutOfCache(QString collectionId) override { uncached << collectionId; }
    QCoro::Task<platform::WriteOutcome> writeDocument(QString path, platform::FieldMap fields, WriteMode mode,
                                                      platform::WriteWait wait) override;
    QCoro::Task<platform::WriteOutcome> deleteDocument(QString path, platform::WriteWait wait) override;
    QCoro::Task<platform::DocumentSnapshot> readDocument(QString path) override;
    QCoro::Task<platform::QuerySnapshot> runQuery(platform::Query query) override;
    platform::ListenerRegistration listenDocument(QString path, platform::DocumentListener onSnapshot,
                                                  platform::ListenErrorHandler onError) override;
    platform::ListenerRegistration listenQuery(platform::Query query, platform::QueryListener onSnapshot,
                                               platform::ListenErrorHandler onError) override;

    struct Write {
        QString path;
        platform::FieldMap fields;
        // True for WriteMode::Merge and false for any other mode.
        bool merge;
        platform::WriteWait wait;
    };
    // In call order, with repeated writes to one path kept as separate entries. Deletions go to
    // `deleted`, so the order between the two lists shows only in the log.
    QList<Write> writes;
    QStringList deleted;
    QStringList uncached;
    // What a write or deletion gives back when it does not throw.
    platform::WriteOutcome outcome = platform::WriteOutcome::Applied;
    // This and `cacheSize` hold the last setPersistence() call; a false here can also mean that it
    // was not called.
    bool persistence = false;
    qint64 cacheSize = 0;
};

class FakeOpener : public platform::Opener, public CallRecorder {
public:
    QCoro::Task<> open(QString path) override;
    // Paths in the order they were opened; nothing is launched.
    QStringList opened;
};

// Answers the next pickers with the choices queued in `folders` and `files` (nothing left:
// cancelled); records what it was asked.
class FakePickers : public platform::Pickers, public CallRecorder {
public:
    QCoro::Task<std::optional<QString>> pickFolder(QString startFolder, QString confirmText) override;
    QCoro::Task<QStringList> pickFiles(QString groupLabel, QStringList extensions) override;

    // An entry may itself be nullopt, which cancels one picker in the middle of a queue.
    QList<std::optional<QString>> folders;
    // One list per picker, not one file: two files chosen together are a single entry.
    QList<QStringList> files;
    QStringList askedStartFolders;
    QStringList askedConfirmTexts;
    QStringList askedExtensions;
};

class FakeTrayIcon : public platform::TrayIcon, public CallRecorder {
public:
    bool isAvailable() const override { return available; }
    // Both must hold: after a successful setIcon(), turning `available` off makes this false while
    // `iconSet` stays true, as when a tray disappears.
    bool isShown() const override { return available && iconSet; }
    void addListener(platform::TrayListener *listener) override;
    void removeListener(platform::TrayListener *listener) override;
    QCoro::Task<> setIcon(QString assetPath) override;
    QCoro::Task<> setToolTip(QString text) override;
    QCoro::Task<> setContextMenu(QList<platform::TrayMenuItem> items) override;
    QCoro::Task<> popUpContextMenu() override;
    QCoro::Task<> destroy() override;

    // Set to false to act as a desktop without a tray; setIcon() then throws.
    bool available = true;
    bool iconSet = false;
    QString icon;
    QString toolTip;
    QList<platform::TrayMenuItem> menu;
    QList<platform::TrayListener *> listeners;
};

// The fakes that stand in for the platform, made together. A suite names the ones it
// registers (the rest stay unregistered, as on a machine without them) and reaches each one
// here to script it or read what it was asked.
struct FakePlatform {
    enum Service { Preferences, Account, Documents, Window, LaunchAtLogin, Tray, Opener, Pickers, CloudApp };

    std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
    std::shared_ptr<FakeAccountService> account = std::make_shared<FakeAccountService>();
    std::shared_ptr<FakeDocumentStore> documents = std::make_shared<FakeDocumentStore>();
    std::shared_ptr<FakeWindowManager> window = std::make_shared<FakeWindowManager>();
    std::shared_ptr<FakeLaunchAtLogin> launch = std::make_shared<FakeLaunchAtLogin>();
    std::shared_ptr<FakeTrayIcon> tray = std::make_shared<FakeTrayIcon>();
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<FakePickers> pickers = std::make_shared<FakePickers>();
    std::shared_ptr<FakeCloudApp> cloud = std::make_shared<FakeCloudApp>();

    // Empties the registry first, unless `fresh` is false.
    explicit FakePlatform(std::initializer_list<Service> services, bool fresh = true);
};

} // namespace kelvaro::test
