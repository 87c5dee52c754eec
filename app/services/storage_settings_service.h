#pragma once

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

namespace kelvaro::app {

// Where received media is stored: the media root (the "survys" folder of the documents
// directory, or a folder the surveyor chose) with one folder per survey below it.
// The root is read from the preferences at every use; nothing is cached.
class StorageSettingsService : public QObject {
    Q_OBJECT

public:

    static StorageSettingsService &instance();
    static void reset();

    // The "survys" folder directly under the documents directory; also where the upload
    // session database lives. Throws when the platform reports no documents directory.
    static QString defaultMediaDirectory();

    // The media root; the directory exists when this returns. Throws when it cannot be
    // created.
    QCoro::Task<QString> getMediaDirectory();
    // Creates the directory, then stores it as the media root; the preference is left
    // alone when the directory cannot be created.
    QCoro::Task<> setMediaDirectory(QString path);
    QCoro::Task<> resetToDefault();
    // Opens the media root, or its sub-folder `subFolder` when that is a single path
    // component, in the system file manager, creating the folder first. A failure of the
    // file manager is logged, not thrown.
    QCoro::Task<> openDirectoryInExplorer(QString subFolder = {});
    // Opens a folder the program filed files into (a full path it made itself), as it is.
    QCoro::Task<> openFolder(QString path);

    // The survey folder name for a vehicle number, owner name and survey identifier.
    // Never empty. The result may still fail the single-path-component check (a survey
    // identifier is used as it is); callers check before they build a path from it.
    static QString buildFolderName(const QString &vehicleNumber, const QString &ownerName,
                                    const QString &surveyId);

signals:
    // The media root after setMediaDirectory or resetToDefault.
    void mediaDirectoryChanged(const QString &path);

private:
    StorageSettingsService() = default;
    static StorageSettingsService *_instance;
};

} // namespace kelvaro::app
