/*
 * Keeps preferences in a QSettings store and writes changes through at once. The getters check the
 * type of what is stored and give nullopt for a missing key or an unsuitable value, so a caller
 * can fall back to its default. The setters and remove() end in commit(), which throws when the
 * store cannot be accessed.
 */
#include "settings_preferences.h"

namespace kelvaro::platform {

SettingsPreferences::SettingsPreferences()
    : _settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                           QStringLiteral("Kelvaro"), QStringLiteral("Kelvaro Computer"))) {}

SettingsPreferences::SettingsPreferences(const QString &iniPath)
    : _settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

bool SettingsPreferences::containsKey(const QString &key) const { return _settings->contains(key); }

std::optional<QString> SettingsPreferences::getString(const QString &key) const {
    // A missing key yields an invalid QVariant, which fails the type check below and so also ends
    // as nullopt.
    const QVariant value = _settings->value(key);
    // The INI reader turns a bare "a, b" into a list; that is not a string we wrote.
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

std::optional<bool> SettingsPreferences::getBool(const QString &key) const {
    const QVariant value = _settings->value(key);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // Text formats keep booleans as words.
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        // The match is exact: "TRUE" or "1" gives nullopt, not a guess.
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

void SettingsPreferences::setString(const QString &key, const QString &value) {
    _settings->setValue(key, value);
    commit();
}

void SettingsPreferences::setBool(const QString &key, bool value) {
    _settings->setValue(key, value);
    commit();
}

void SettingsPreferences::remove(const QString &key) {
    _settings->remove(key);
    commit();
}

void SettingsPreferences::commit() {
    // setValue() and remove() report no errors themselves; the status is meaningful once sync()
    // has tried to write.
    _settings->sync();
    if (_settings->status() == QSettings::AccessError)
        throw Error(QStringLiteral("preferences could not be written to %1").arg(_settings->fileName()));
}

} // namespace kelvaro::platform
