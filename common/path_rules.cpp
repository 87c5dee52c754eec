/*
 * Tests, joins and quotes names from outside. joinPathComponent relies on isSinglePathComponent
 * for its refusal and puts the refused name into the error through quotedName.
 */
#include "kelvaro/common/path_rules.h"

#include "kelvaro/platform/error.h"

namespace kelvaro::common {

bool isSinglePathComponent(QStringView name) {
    // Only the whole name counts here: "..a" and "a.b" pass.
    if (name.isEmpty() || name == u"." || name == u"..")
        return false;
    for (const QChar c : name) {
        if (c == u'/' || c == u'\\' || c.unicode() == 0)
            return false;
    }
    return true;
}

QString joinPathComponent(const QString &parent, const QString &name) {
    if (!isSinglePathComponent(name))
        throw Error(QStringLiteral("%1 is not a single path component").arg(quotedName(name)));
    // An empty parent would turn the name into a path below the file system root.
    if (parent.isEmpty())
        throw Error(QStringLiteral("no parent directory for %1").arg(quotedName(name)));
    // Avoids a doubled slash: "/" and "a" give "/a".
    if (parent.endsWith(u'/'))
        return parent + name;
    return parent + u'/' + name;
}

QString quotedName(QStringView name) {
    constexpr qsizetype shown = 100;
    QString out = QStringLiteral("\"");
    for (const QChar c : name.left(shown)) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    out += u'"';
    if (name.size() > shown)
        out += QStringLiteral("...");
    return out;
}

} // namespace kelvaro::common
