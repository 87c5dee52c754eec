#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace kelvaro::platform::documents {

// Slash paths ("users/u1/devices/desktop") checked the way the store checks them: no empty
// segment, no "." or "..", no "__name__"-style reserved identifiers. Each throws
// DocumentStoreError(InvalidArgument) naming the path.
QStringList documentSegments(const QString &path);
QStringList collectionSegments(const QString &path);

QString parentPath(const QString &path);
QString lastSegment(const QString &path);

// Twenty characters from [A-Za-z0-9] out of a secure random source, as the store makes them.
QString randomDocumentId();

// A field path in the store's text form: segments that are not plain identifiers are
// quoted with backticks.
QString fieldPathText(const QStringList &segments);

// Resource names on the wire: "projects/{p}/databases/{d}/documents/{path}".
class DatabaseName {
public:
    DatabaseName(QString projectId, QString databaseId);

    const QString &database() const { return _database; }
    const QString &documentsRoot() const { return _root; }
    QString documentName(const QString &path) const;
    // The parent of a collection's documents: the root, or the owning document's name.
    QString queryParent(const QString &collectionPath) const;
    // The slash path of a document name of this database, or nullopt for anything else.
    std::optional<QString> pathOf(const QString &name) const;

private:
    QString _database;
    QString _root;
};

} // namespace kelvaro::platform::documents
