#pragma once

#include <QJsonObject>
#include <QString>

namespace kelvaro::test {

// Writes straight to the demo cloud's document-store emulator as its administrator ("Bearer
// owner", past the access rules), as the cloud's own side or the phone would. Fields are in
// the REST form, e.g. {"desktop_version": {"stringValue": "1.0.4"}}. Each returns "" or the
// emulator's error.
QString adminSetDocument(const QString &path, const QJsonObject &fields);
QString adminDeleteDocument(const QString &path);

// A field value in the REST form.
QJsonObject restString(const QString &value);
QJsonObject restInteger(qint64 value);
QJsonObject restDouble(double value);
QJsonObject restBool(bool value);

} // namespace kelvaro::test
