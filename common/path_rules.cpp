#include "kelvaro/common/path_rules.h"

#include "kelvaro/platform/error.h"

namespace kelvaro::common {

bool isSinglePathComponent(QStringView name) {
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
        throw Error(QStringLiteral("\"%1\" is not a single path component").arg(name));
    // An empty parent would turn the name into a path below the file system root.
    if (parent.isEmpty())
        throw Error(QStringLiteral("no parent directory for \"%1\"").arg(name));
    if (parent.endsWith(u'/'))
        return parent + name;
    return parent + u'/' + name;
}

} // namespace kelvaro::common
