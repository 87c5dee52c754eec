#pragma once

#include "cloud/account/secret_store.h"
#include "cloud/project/default_cloud_app.h"
#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/shared_task.h"

#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace kelvaro::platform {

// The account service over its REST API: custom-token sign-in, the profile lookup and the
// ID-token refresh. The sign-in is kept in `secrets` between runs; when they cannot keep it,
// it lasts for the run and one log line says so.
class KELVARO_PLATFORM_EXPORT RestAccountService final : public AccountService {
    Q_OBJECT
public:
    struct Settings {
        // The ID token is renewed this long before it expires.
        std::chrono::seconds refreshLead{300};
        // Limit of each REST call.
        std::chrono::milliseconds timeout{30000};
        // First wait after a failed background renewal; it doubles up to 10 minutes.
        std::chrono::seconds retryDelay{30};
    };

    RestAccountService(std::shared_ptr<DefaultCloudApp> app, std::shared_ptr<SecretStore> secrets,
                       Settings settings);
    RestAccountService(std::shared_ptr<DefaultCloudApp> app, std::shared_ptr<SecretStore> secrets)
        : RestAccountService(std::move(app), std::move(secrets), Settings{}) {}
    ~RestAccountService() override;

    std::optional<CloudUser> currentUser() const override;
    QCoro::Task<CloudUser> signInWithCustomToken(QString token) override;
    QCoro::Task<> signOut() override;
    QCoro::Task<QString> idToken(bool forceRefresh = false) override;

    // Completes once the sign-in of an earlier run has been read back, or found missing.
    QCoro::Task<> waitUntilRestored() override;
    bool isRestored() const override { return _restored || !_app->isInitialized(); }
    // The keychain entry of the sign-in: it names the project and the account service's host,
    // so that a sign-in against an emulator never replaces the real one.
    QString keychainKey() const;
    QString legacyKeychainKey() const;
    bool keepsSignInAcrossRuns() const { return _keychainUsable; }
    SignInKeeping signInKeeping() const override;
    // True while a renewal or a keychain job runs; the service must outlive them.
    bool isBusy() const { return _refresh.isRunning() || _keychainBusy; }

Q_SIGNALS:
    void restoreFinished();
    // Internal hand-off between keychain jobs.
    void keychainIdle();

private:
    struct Session {
        CloudUser user;
        QString refreshToken;
        QString idToken;
        qint64 expiresAtMs = 0; // 0: no ID token yet
    };

    QCoro::Task<> restore();
    QCoro::Task<CloudUser> lookup(QString idToken);
    // Renews the signed-in account's ID token; callers for the same sign-in share one renewal.
    QCoro::Task<> refresh();
    QCoro::Task<> renew();
    QCoro::Task<> refreshInBackground();
    QCoro::Task<> syncKeychain();
    // Removes the kept sign-in, whatever the keychain did before; the failure's text or "".
    QCoro::Task<QString> forgetKept();
    void scheduleRefresh(std::chrono::milliseconds delay);
    void scheduleRefreshBeforeExpiry();
    void setSession(std::optional<Session> session);
    void noteKeychainUnavailable(const QString &reason);

    std::shared_ptr<DefaultCloudApp> _app;
    std::shared_ptr<SecretStore> _secrets;
    Settings _settings;
    std::optional<Session> _session;
    quint64 _generation = 0; // bumped by every sign-in and sign-out; stale answers are dropped
    // Bumped when a sign-in begins and at a sign-out: only those override a sign-in under way,
    // not what the program does by itself (the restore of a kept sign-in, a refused refresh).
    quint64 _requests = 0;
    bool _restored = false;
    SharedTask<void> _refresh;
    quint64 _refreshFor = 0; // the sign-in (generation) the renewal under way is for
    bool _keychainUsable = true;
    bool _keychainBusy = false;
    // A sign-in was read back or written this run: a sign-out has a kept copy to remove.
    bool _keptSomething = false;
    QTimer _refreshTimer;
    std::chrono::seconds _nextRetry;
};

} // namespace kelvaro::platform
