#pragma once

// The dashboard against the demo cloud: the program's real cloud clients signed in as a
// fresh account, the phone as the store's administrator, the real HTTP engine, probe and
// download client, and fakes for what a desktop would show (pickers, opener, tray-less
// launch at login, DNS-SD).
#include "demo_cloud.h"
#include "fakes.h"

#include "screens/dashboard/dashboard_screen.h"

#include "kelvaro/platform/dnssd.h"
#include "kelvaro/platform/network_info.h"

#include <QString>

#include <memory>

namespace kelvaro::test {

class FixedNetworkInfo : public platform::NetworkInfo {
public:
    QList<platform::NetworkInterfaceAddresses> interfaces() const override { return {}; }
    QString hostName() const override { return QStringLiteral("survey-laptop"); }
    QString osVersion() const override { return QStringLiteral("Debian GNU/Linux 12 (bookworm)"); }
};

// Advertisements that start and stop without a daemon (the daemon has suites of its own).
class SilentAdvertiser : public platform::DnsSdAdvertiser {
public:
    std::unique_ptr<platform::DnsSdBroadcast> createBroadcast(platform::DnsSdService service) override;
};

class DashboardFixture {
public:
    // Signs in a new account and stores it as the pairing.
    DashboardFixture();
    ~DashboardFixture();

    app::DashboardScreenState *open(int tab = 0, bool showStorageSetup = false);
    app::DashboardScreenState *dashboard() const;
    bool onPairingScreen() const;

    // The phone's (administrator's) view of a document.
    platform::DocumentSnapshot read(const QString &path);
    void phoneWrites(const QString &path, const platform::FieldMap &fields);
    void phoneDeletes(const QString &path);
    QString devicePath() const { return QStringLiteral("users/%1/devices/desktop").arg(uid); }

    static QString newUid(const QString &name);

    QString uid;
    QString email;
    std::unique_ptr<DemoCloud> cloud;
    std::shared_ptr<platform::GrpcDocumentStore> phone;
    std::shared_ptr<FakePreferences> preferences;
    std::shared_ptr<FakeLaunchAtLogin> launch;
    std::shared_ptr<FakeOpener> opener;
    std::shared_ptr<FakePickers> pickers;
    std::unique_ptr<app::Navigator> navigator;
};

// A file of a few bytes filed for `survey` under `root`/`folder`: on the disk, and its row in
// the media index as a road files it.
void fileInIndex(const QString &root, const QString &folder, const QString &name, const QString &survey);

} // namespace kelvaro::test
