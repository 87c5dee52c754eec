#include "fakes.h"

#include "kelvaro/platform/platform.h"

Q_LOGGING_CATEGORY(lcTest, "kelvaro.test")

namespace kelvaro::test {

// Logs before it throws, so a failing call still takes its place in the order of log lines.
void CallRecorder::call(const QString &name) const {
    // Without noquote() QDebug would put quotation marks around the string, and the message would
    // no longer start with "call: ".
    qCInfo(lcTest).noquote() << QStringLiteral("call: ") + name;
    // The whole name has to match, including any key or label the caller appended.
    if (failing.contains(name))
        throw Error(QStringLiteral("%1 failed on purpose").arg(name));
}

bool FakePreferences::containsKey(const QString &key) const {
    call(QStringLiteral("preferences.containsKey"));
    return values.contains(key);
}

std::optional<QString> FakePreferences::getString(const QString &key) const {
    call(QStringLiteral("preferences.getString"));
    // A missing key gives an invalid QVariant, whose type is not QString, so it takes the same way
    // out as a value of another type. Nothing is converted: a stored bool true reads as nullopt
    // here, not as "true".
    const QVariant value = values.value(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

std::optional<bool> FakePreferences::getBool(const QString &key) const {
    call(QStringLiteral("preferences.getBool"));
    const QVariant value = values.value(key);
    if (value.typeId() != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

void FakePreferences::setString(const QString &key, const QString &value) {
    // The key is part of the recorded name. For the key "theme" the log line is "call:
    // preferences.setString theme", and `failing` must hold "preferences.setString theme"; the
    // bare "preferences.setString" matches nothing. The reads above leave the key out, so they
    // fail for all keys alike.
    call(QStringLiteral("preferences.setString ") + key);
    values[key] = value;
}

void FakePreferences::setBool(const QString &key, bool value) {
    call(QStringLiteral("preferences.setBool ") + key);
    values[key] = value;
}

void FakePreferences::remove(const QString &key) {
    call(QStringLiteral("preferences.remove ") + key);
    values.remove(key);
}

// QCoro tasks start running when called, so the log line appears even before the caller awaits. An
// exception from call() is kept in the task and comes out at the co_await, unlike in the plain
// functions, where it reaches the caller directly.
QCoro::Task<> FakeWindowManager::ensureInitialized() {
    call(QStringLiteral("window.ensureInitialized"));
    co_return;
}

QCoro::Task<> FakeWindowManager::waitUntilReadyToShow(platform::WindowOptions options,
                                                     std::function<QCoro::Task<>()> callback) {
    call(QStringLiteral("window.waitUntilReadyToShow"));
    appliedOptions = options;
    // An empty std::function would throw when called. The callback is awaited, so whatever it
    // logs, such as window.show, comes after window.waitUntilReadyToShow, and its exceptions pass
    // on to the caller.
    if (callback)
        co_await callback();
}

void FakeWindowManager::show() {
    call(QStringLiteral("window.show"));
    visible = true;
}

void FakeWindowManager::focus() { call(QStringLiteral("window.focus")); }

void FakeWindowManager::hide() {
    call(QStringLiteral("window.hide"));
    visible = false;
}

void FakeWindowManager::destroy() {
    call(QStringLiteral("window.destroy"));
    visible = false;
    destroyed = true;
}

void FakeWindowManager::setPreventClose(bool prevent) {
    call(QStringLiteral("window.setPreventClose"));
    preventClose = prevent;
}

void FakeWindowManager::addListener(platform::WindowListener *listener) {
    call(QStringLiteral("window.addListener"));
    listeners << listener;
}

void FakeWindowManager::removeListener(platform::WindowListener *listener) {
    call(QStringLiteral("window.removeListener"));
    // Listeners are plain pointers that the fake does not own. One added twice is dropped entirely
    // by a single removal.
    listeners.removeAll(listener);
}

void FakeLaunchAtLogin::setup(const QString &name, const QString &path, const QStringList &) {
    call(QStringLiteral("launchAtLogin.setup"));
    appName = name;
    appPath = path;
}

void FakeLaunchAtLogin::enable() {
    call(QStringLiteral("launchAtLogin.enable"));
    enabled = true;
}

bool FakeLaunchAtLogin::isEnabled() const {
    call(QStringLiteral("launchAtLogin.isEnabled"));
    return enabled;
}

void FakeLaunchAtLogin::disable() {
    call(QStringLiteral("launchAtLogin.disable"));
    enabled = false;
}

void FakeCloudApp::initializeDefault(const platform::CloudOptions &given) {
    call(QStringLiteral("cloud.initializeDefault"));
    options = given;
}

std::optional<platform::CloudUser> FakeAccountService::currentUser() const {
    call(QStringLiteral("account.currentUser"));
    return user;
}

QCoro::Task<platform::CloudUser> FakeAccountService::signInWithCustomToken(QString token) {
    call(QStringLiteral("account.signInWithCustomToken"));
    // A rejected token leaves the current user in place and emits nothing.
    if (!acceptedTokens.contains(token))
        throw Error(QStringLiteral("auth/invalid-custom-token: the custom token is not valid"));
    // co_return of a member would be moved from by this compiler; return a copy.
    const platform::CloudUser signedIn = acceptedTokens.value(token);
    // An empty optional differs from any user, so the first sign-in counts as a change. Signing in
    // again with a token for an equal user does not, and emits no signal.
    const bool changed = user != signedIn;
    // Set before the signal, so a slot that asks for currentUser() already gets the new account.
    user = signedIn;
    if (changed)
        emit signInStateChanged(user);
    co_return signedIn;
}

QCoro::Task<> FakeAccountService::signOut() {
    call(QStringLiteral("account.signOut"));
    // Remembered before the reset, so signing out twice emits the signal once.
    const bool hadUser = user.has_value();
    user.reset();
    if (hadUser)
        emit signInStateChanged(std::nullopt);
    co_return;
}

QCoro::Task<QString> FakeAccountService::idToken(bool) {
    call(QStringLiteral("account.idToken"));
    // The forceRefresh flag is ignored: the same text comes back each time, or an empty string
    // while nobody is signed in.
    co_return user ? idTokenText : QString();
}

QCoro::Task<platform::WriteOutcome> FakeDocumentStore::writeDocument(QString path, platform::FieldMap fields,
                                                                      WriteMode mode, platform::WriteWait wait) {
    call(QStringLiteral("documents.writeDocument"));
    // Reached only if call() did not throw, so `writes` holds no failed attempts. Writes stay in
    // call order, and the mode is reduced to whether it merges.
    writes << Write{path, std::move(fields), mode == WriteMode::Merge, wait};
    co_return outcome;
}

QCoro::Task<platform::WriteOutcome> FakeDocumentStore::deleteDocument(QString path, platform::WriteWait) {
    call(QStringLiteral("documents.deleteDocument"));
    deleted << path;
    co_return outcome;
}

QCoro::Task<platform::DocumentSnapshot> FakeDocumentStore::readDocument(QString path) {
    call(QStringLiteral("documents.readDocument"));
    co_return platform::DocumentSnapshot(document(path), false, {}, false);
}

QCoro::Task<platform::QuerySnapshot> FakeDocumentStore::runQuery(platform::Query) {
    call(QStringLiteral("documents.runQuery"));
    co_return platform::QuerySnapshot({}, false);
}

platform::ListenerRegistration FakeDocumentStore::listenDocument(QString, platform::DocumentListener,
                                                                 platform::ListenErrorHandler) {
    call(QStringLiteral("documents.listenDocument"));
    // The handlers are dropped and the registration is a default-constructed one.
    return {};
}

platform::ListenerRegistration FakeDocumentStore::listenQuery(platform::Query, platform::QueryListener,
                                                              platform::ListenErrorHandler) {
    call(QStringLiteral("documents.listenQuery"));
    return {};
}

void FakeDocumentStore::setPersistence(bool enabled, qint64 cacheSizeBytes) {
    call(QStringLiteral("documents.setPersistence"));
    persistence = enabled;
    cacheSize = cacheSizeBytes;
}

void FakeTrayIcon::addListener(platform::TrayListener *listener) {
    call(QStringLiteral("tray.addListener"));
    listeners.append(listener);
}

void FakeTrayIcon::removeListener(platform::TrayListener *listener) { listeners.removeAll(listener); }

QCoro::Task<std::optional<QString>> FakePickers::pickFolder(QString startFolder, QString confirmText) {
    call(QStringLiteral("pickers.pickFolder"));
    askedStartFolders << startFolder;
    askedConfirmTexts << confirmText;
    // Answers are used up from the front. With "/a" and then nullopt queued, the first picker
    // returns "/a", the second is cancelled by the queued nullopt, and later ones are cancelled
    // because the queue is empty.
    co_return folders.isEmpty() ? std::nullopt : folders.takeFirst();
}

QCoro::Task<QStringList> FakePickers::pickFiles(QString groupLabel, QStringList extensions) {
    call(QStringLiteral("pickers.pickFiles ") + groupLabel);
    // Holds the latest request only, whereas the folder picker's questions accumulate.
    askedExtensions = extensions;
    co_return files.isEmpty() ? QStringList() : files.takeFirst();
}

QCoro::Task<> FakeOpener::open(QString path) {
    call(QStringLiteral("opener.open"));
    opened << path;
    co_return;
}

QCoro::Task<> FakeTrayIcon::setIcon(QString assetPath) {
    call(QStringLiteral("tray.setIcon"));
    // Thrown after logging but before the fields change, so the attempt is visible while the
    // previous icon stays recorded.
    if (!available)
        throw Error(QStringLiteral("the desktop has no system tray"));
    icon = assetPath;
    iconSet = true;
    co_return;
}

QCoro::Task<> FakeTrayIcon::setToolTip(QString text) {
    call(QStringLiteral("tray.setToolTip"));
    toolTip = text;
    co_return;
}

QCoro::Task<> FakeTrayIcon::setContextMenu(QList<platform::TrayMenuItem> items) {
    call(QStringLiteral("tray.setContextMenu"));
    menu = items;
    co_return;
}

QCoro::Task<> FakeTrayIcon::popUpContextMenu() {
    call(QStringLiteral("tray.popUpContextMenu"));
    co_return;
}

QCoro::Task<> FakeTrayIcon::destroy() {
    call(QStringLiteral("tray.destroy"));
    // Only the shown state is cleared; icon, tooltip and menu can still be read afterwards.
    iconSet = false;
    co_return;
}

FakePlatform::FakePlatform(std::initializer_list<Service> services, bool fresh) {
    // With `fresh` false the services are added to what is already registered.
    if (fresh)
        platform::Platform::reset();
    for (const Service service : services) {
        switch (service) {
        case Preferences: platform::Platform::registerService<platform::Preferences>(preferences); break;
        case Account: platform::Platform::registerService<platform::AccountService>(account); break;
        case Documents:
            // One object under both interfaces, so whichever a caller looks up, its writes land in
            // the same list.
            platform::Platform::registerService<platform::DocumentStore>(documents);
            platform::Platform::registerService<platform::DocumentStoreClient>(documents);
            break;
        case Window: platform::Platform::registerService<platform::WindowManager>(window); break;
        case LaunchAtLogin: platform::Platform::registerService<platform::LaunchAtLogin>(launch); break;
        case Tray: platform::Platform::registerService<platform::TrayIcon>(tray); break;
        case Opener: platform::Platform::registerService<platform::Opener>(opener); break;
        case Pickers: platform::Platform::registerService<platform::Pickers>(pickers); break;
        case CloudApp: platform::Platform::registerService<platform::CloudApp>(cloud); break;
        }
    }
}

} // namespace kelvaro::test
