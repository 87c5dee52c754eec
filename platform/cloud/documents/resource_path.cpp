/*
 * Checks slash paths and converts them to and from the store's full resource names, and writes
 * field paths in the store's text form. Document and collection paths share checkedSegments and
 * differ in parity: segments alternate between collection and document, so an even count names a
 * document. DatabaseName puts its fixed root before a path and takes it off again.
 */
#include "resource_path.h"

#include "kelvaro/platform/documents.h"

#include <QRandomGenerator>
#include <QRegularExpression>

namespace kelvaro::platform::documents {

namespace {

QStringList checkedSegments(const QString &path) {
    const auto invalid = [&path](const QString &why) {
        return DocumentStoreError(DocumentStoreError::Code::InvalidArgument,
                                  QStringLiteral("invalid path \"%1\": %2").arg(path, why));
    };
    if (path.isEmpty())
        throw invalid(QStringLiteral("empty"));
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        // Splitting keeps empty parts, so this catches "/users", "users/" and "a//b" alike.
        if (segment.isEmpty())
            throw invalid(QStringLiteral("empty segment"));
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            throw invalid(QStringLiteral("\".\" and \"..\" are not identifiers"));
        if (segment.startsWith(QLatin1String("__")) && segment.endsWith(QLatin1String("__")))
            throw invalid(QStringLiteral("reserved identifier"));
        // The limit counts UTF-8 bytes, not characters: 751 letters of two bytes each make 1502
        // and are refused.
        if (segment.toUtf8().size() > 1500)
            throw invalid(QStringLiteral("identifier too long"));
    }
    return segments;
}

} // namespace

QStringList documentSegments(const QString &path) {
    QStringList segments = checkedSegments(path);
    if (segments.size() % 2 != 0)
        throw DocumentStoreError(DocumentStoreError::Code::InvalidArgument,
                                 QStringLiteral("\"%1\" names a collection, not a document").arg(path));
    return segments;
}

QStringList collectionSegments(const QString &path) {
    QStringList segments = checkedSegments(path);
    if (segments.size() % 2 != 1)
        throw DocumentStoreError(DocumentStoreError::Code::InvalidArgument,
                                 QStringLiteral("\"%1\" names a document, not a collection").arg(path));
    return segments;
}

QString parentPath(const QString &path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // An empty result means a top-level collection, which queryParent turns into the root.
    return slash < 0 ? QString() : path.left(slash);
}

// Without a slash lastIndexOf gives -1, so the text from 0 on, the whole path, is returned.
QString lastSegment(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

QString randomDocumentId() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString id;
    id.reserve(20);
    // The bound is exclusive: 62 gives indexes 0 to 61, the 26 + 26 + 10 characters without the
    // terminating zero. It must change with the alphabet.
    for (int i = 0; i < 20; ++i)
        id.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(62)]));
    return id;
}

QString fieldPathText(const QStringList &segments) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z_][A-Za-z_0-9]*$"));
    QStringList parts;
    for (QString segment : segments) {
        if (!plain.match(segment).hasMatch()) {
            // Backslashes go first; the other way round, those put before backticks would be
            // doubled themselves.
            segment.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
            segment.replace(QLatin1Char('`'), QLatin1String("\\`"));
            segment = QLatin1Char('`') + segment + QLatin1Char('`');
        }
        parts.append(segment);
    }
    return parts.join(QLatin1Char('.'));
}

// The root is built from _database, so that member must stay declared before _root.
DatabaseName::DatabaseName(QString projectId, QString databaseId)
    : _database(QStringLiteral("projects/%1/databases/%2").arg(projectId, databaseId)),
      _root(_database + QStringLiteral("/documents")) {}

QString DatabaseName::documentName(const QString &path) const { return _root + QLatin1Char('/') + path; }

QString DatabaseName::queryParent(const QString &collectionPath) const {
    const QString owner = parentPath(collectionPath);
    return owner.isEmpty() ? _root : documentName(owner);
}

std::optional<QString> DatabaseName::pathOf(const QString &name) const {
    // The slash belongs to the comparison, so neither the bare root nor a longer word starting
    // with "documents" matches.
    if (!name.startsWith(_root + QLatin1Char('/')))
        return std::nullopt;
    const QString path = name.mid(_root.size() + 1);
    try {
        // A bad path is an answer here, not an error: the caller decides what a foreign name
        // means, and pathOfName makes it a malformed answer.
        documentSegments(path);
    } catch (const DocumentStoreError &) {
        return std::nullopt;
    }
    return path;
}

} // namespace kelvaro::platform::documents
