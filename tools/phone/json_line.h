#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <utility>

namespace kelvaro::phone {

// A compact JSON object that keeps its keys in the order they were added, as the phone
// writes its request bodies (QJsonObject would sort them).
class JsonLine {
public:
    JsonLine &add(const QString &key, const QJsonValue &value) {
        _members.append({key, value});
        return *this;
    }
    bool isEmpty() const { return _members.isEmpty(); }
    QByteArray toJson() const;

private:
    QList<std::pair<QString, QJsonValue>> _members;
};

} // namespace kelvaro::phone
