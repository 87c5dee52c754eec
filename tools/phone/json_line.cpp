#include "json_line.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace kelvaro::phone {

QByteArray JsonLine::toJson() const {
    QByteArray out = "{";
    for (const auto &[key, value] : _members) {
        if (out.size() > 1)
            out += ',';
        // Qt writes single values only inside a container: write a one-element array and
        // take its element.
        const QByteArray keyText = QJsonDocument(QJsonArray{key}).toJson(QJsonDocument::Compact);
        const QByteArray valueText = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        out += keyText.mid(1, keyText.size() - 2) + ':' + valueText.mid(1, valueText.size() - 2);
    }
    return out + '}';
}

} // namespace kelvaro::phone
