#include "services/storage_settings_service.h"

#include "kelvaro/common/pairing.h"
#include "kelvaro/common/path_rules.h"

#include "kelvaro/platform/error.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/opener.h"
#include "kelvaro/platform/preferences.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace kelvaro::app {

using platform::Platform;

namespace {

const QString customDirectoryKey = common::key(common::keys::customMediaDirectory);

void ensureDirectory(const QString &path) {
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw Error(QStringLiteral("cannot create the directory %1").arg(path));
}

// The default of an earlier version, in either separator style. "Documents" must be a
// whole folder name, so a folder the surveyor chose such as ".../MyDocuments/Brevanta" stays.
bool isOldDefault(const QString &path) {
    for (const QLatin1String tail : {QLatin1String("Documents/Brevanta"), QLatin1String("Documents\\Brevanta")}) {
        if (!path.endsWith(tail))
            continue;
        const qsizetype start = path.size() - tail.size();
        if (start == 0 || path.at(start - 1) == u'/' || path.at(start - 1) == u'\\')
            return true;
    }
    return false;
}

} // namespace

StorageSettingsService *StorageSettingsService::_instance = nullptr;

StorageSettingsService &StorageSettingsService::instance() {
    if (!_instance)
        _instance = new StorageSettingsService();
    return *_instance;
}

void StorageSettingsService::reset() {
    delete _instance;
    _instance = nullptr;
}

QString StorageSettingsService::defaultMediaDirectory() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // An empty answer would make a relative path that depends on the working directory.
    if (documents.isEmpty())
        throw Error(QStringLiteral("the platform reports no documents directory"));
    return common::joinPathComponent(documents, QStringLiteral("survys"));
}

QCoro::Task<QString> StorageSettingsService::getMediaDirectory() {
    auto &preferences = Platform::service<platform::Preferences>();
    const std::optional<QString> stored = preferences.getString(customDirectoryKey);
    const QString defaultPath = defaultMediaDirectory();
    if (stored && !stored->trimmed().isEmpty()) {
        if (isOldDefault(stored->trimmed())) {
            // The old value is never used either way; a failed rewrite only means it is
            // seen again next time.
            try {
                preferences.setString(customDirectoryKey, defaultPath);
            } catch (const std::exception &e) {
                qCWarning(lcApp).noquote() << QStringLiteral("StorageSettingsService preference error: ") + errorText(e);
            }
        } else {
            ensureDirectory(*stored);
            co_return *stored;
        }
    }
    ensureDirectory(defaultPath);
    co_return defaultPath;
}

QCoro::Task<> StorageSettingsService::setMediaDirectory(QString path) {
    // The picker gives absolute paths; a relative one would depend on the working
    // directory of whoever started the program.
    if (path.trimmed().isEmpty() || QFileInfo(path).isRelative())
        throw Error(QStringLiteral("the media directory must be an absolute path: \"%1\"").arg(path));
    ensureDirectory(path);
    Platform::service<platform::Preferences>().setString(customDirectoryKey, path);
    emit mediaDirectoryChanged(path);
    co_return;
}

QCoro::Task<> StorageSettingsService::resetToDefault() {
    Platform::service<platform::Preferences>().remove(customDirectoryKey);
    const QString path = co_await getMediaDirectory();
    emit mediaDirectoryChanged(path);
}

QCoro::Task<> StorageSettingsService::openDirectoryInExplorer(QString subFolder) {
    QString directory = co_await getMediaDirectory();
    // A name that is not a single component could leave the media root; open the root instead.
    if (common::isSinglePathComponent(subFolder))
        directory = common::joinPathComponent(directory, subFolder);
    ensureDirectory(directory);
    try {
        co_await Platform::service<platform::Opener>().open(directory);
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("StorageSettingsService open folder error: ") + errorText(e);
    }
}

QCoro::Task<> StorageSettingsService::openFolder(QString path) {
    try {
        co_await Platform::service<platform::Opener>().open(path);
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("StorageSettingsService open folder error: ") + errorText(e);
    }
}

QString StorageSettingsService::buildFolderName(const QString &vehicleNumber, const QString &ownerName,
                                                 const QString &surveyId) {
    const QString vehicle = vehicleNumber.trimmed().toUpper();
    const QString owner = ownerName.trimmed();
    if (vehicle.isEmpty() && owner.isEmpty())
        return surveyId.isEmpty() ? QStringLiteral("Unknown") : surveyId;
    QString name;
    if (!vehicle.isEmpty() && !owner.isEmpty())
        name = vehicle + QStringLiteral(" - ") + owner;
    else
        name = vehicle.isEmpty() ? owner : vehicle;
    for (QChar &c : name) {
        if (QStringView(u"\\/:*?\"<>|").contains(c))
            c = u'_';
    }
    return name;
}

} // namespace kelvaro::app
