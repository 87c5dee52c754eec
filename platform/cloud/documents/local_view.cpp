/*
 * Works out what a document looks like after a write, and keeps the cached copies in step with
 * that. A document from the store passes through received, which replays the queued writes over
 * it; a write made here passes through applyLocal, which changes the cached copy. Both rely on
 * applyWrite, so a write has the same effect on either path. Cached documents are serialized
 * messages, and one that does not parse is treated as absent.
 */
#include "local_view.h"

#include "kelvaro/platform/log.h"

#include <QDateTime>

namespace kelvaro::platform::documents {

namespace {

using Fields = google::protobuf::Map<std::string, v1::Value>;

// Gives nullptr when a segment is missing or a step on the way is not a map. The result points
// into `fields`, so it lasts only as long as that map is left unchanged.
const v1::Value *find(const Fields &fields, const QStringList &segments) {
    const Fields *level = &fields;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const auto it = level->find(toStd(segments[i]));
        if (it == level->end())
            return nullptr;
        if (i + 1 == segments.size())
            return &it->second;
        if (!it->second.has_map_value())
            return nullptr;
        level = &it->second.map_value().fields();
    }
    return nullptr;
}

// Sets (or with nullptr removes) the value at a path, making the maps on the way.
void place(Fields *fields, const QStringList &segments, const v1::Value *value) {
    Fields *level = fields;
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        v1::Value &step = (*level)[toStd(segments[i])];
        if (!step.has_map_value()) {
            if (!value)
                return;
            step.mutable_map_value();
        }
        level = step.mutable_map_value()->mutable_fields();
    }
    if (value)
        (*level)[toStd(segments.last())] = *value;
    else
        level->erase(toStd(segments.last()));
}

} // namespace

QStringList parseFieldPath(const std::string &text) {
    const QString path = fromStd(text);
    QStringList segments;
    QString current;
    bool quoted = false;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path[i];
        if (quoted) {
            // Inside backticks a backslash takes the next character literally, so an escaped
            // backtick does not end the quoting and a dot does not split.
            if (c == QLatin1Char('\\') && i + 1 < path.size())
                current.append(path[++i]);
            else if (c == QLatin1Char('`'))
                quoted = false;
            else
                current.append(c);
        } else if (c == QLatin1Char('`')) {
            quoted = true;
        } else if (c == QLatin1Char('.')) {
            segments.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    // No dot follows the last segment, so it is added here. Even empty text yields one segment,
    // which place needs for its call to last().
    segments.append(current);
    return segments;
}

std::optional<v1::Document> applyWrite(std::optional<v1::Document> document, const v1::Write &write) {
    if (write.operation_case() == v1::Write::kDelete)
        return std::nullopt;
    if (!write.has_update())
        return document;
    const v1::Document &update = write.update();
    // A missing document starts out empty, so a merge can create it. For an existing one only the
    // name and fields change; its other members, such as the update time, stay.
    v1::Document result = document.value_or(v1::Document());
    result.set_name(update.name());
    if (write.has_update_mask()) {
        // A masked path without a value in the update is removed, because find gives nullptr. Mask
        // a, b with update {a:1} over {a:0, b:2, c:3} gives {a:1, c:3}.
        for (const std::string &fieldPath : write.update_mask().field_paths()) {
            const QStringList segments = parseFieldPath(fieldPath);
            place(result.mutable_fields(), segments, find(update.fields(), segments));
        }
    } else {
        *result.mutable_fields() = update.fields();
    }
    if (!write.update_transforms().empty()) {
        // One reading of the clock serves the whole write, so its timestamp fields are equal. 1500
        // ms becomes 1 second and 500,000,000 nanos.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        v1::Value time;
        time.mutable_timestamp_value()->set_seconds(now / 1000);
        time.mutable_timestamp_value()->set_nanos(int((now % 1000) * 1'000'000));
        for (const auto &transform : write.update_transforms()) {
            if (transform.set_to_server_value() == v1::DocumentTransform::FieldTransform::REQUEST_TIME)
                place(result.mutable_fields(), parseFieldPath(transform.field_path()), &time);
        }
    }
    return result;
}

void LocalView::keepOut(const QString &collectionId) {
    _uncached.insert(collectionId);
    _cache.removeCollections(collectionId);
}

bool LocalView::cacheable(const QString &path) const {
    // For users/u1/devices/desktop this checks users and devices, so keeping out a collection also
    // keeps out what is nested below its documents.
    const QStringList segments = path.split(QLatin1Char('/'));
    // Collection identifiers stand at the even places of a document path.
    for (qsizetype i = 0; i < segments.size(); i += 2) {
        if (_uncached.contains(segments[i]))
            return false;
    }
    return true;
}

std::optional<v1::Document> LocalView::received(const QString &path, const std::optional<v1::Document> &remote) {
    std::optional<v1::Document> view = remote;
    // Replayed oldest first, since a later write builds on the result of earlier ones. This
    // happens for uncached collections too: their pending writes show in the returned view, though
    // nothing is stored.
    for (const std::string &wire : _cache.writesFor(path)) {
        v1::Write write;
        if (write.ParseFromString(wire))
            view = applyWrite(std::move(view), write);
    }
    if (cacheable(path)) {
        if (view)
            _cache.putDocument(path, view->SerializeAsString());
        else
            _cache.removeDocument(path);
    }
    return view;
}

void LocalView::applyLocal(const QString &path, const v1::Write &write) {
    if (!cacheable(path))
        return;
    std::optional<v1::Document> before;
    // The cached copy already includes the earlier queued writes, so only the new one is applied.
    if (const std::optional<std::string> wire = _cache.document(path)) {
        v1::Document document;
        if (document.ParseFromString(*wire))
            before = std::move(document);
    }
    const std::optional<v1::Document> after = applyWrite(std::move(before), write);
    if (after)
        _cache.putDocument(path, after->SerializeAsString());
    else
        _cache.removeDocument(path);
}

void LocalView::forget(const QString &path) { _cache.removeDocument(path); }

void LocalView::dropWrite(qint64 id, const QString &path) {
    _cache.removeWrite(id);
    // The checkpoint must follow the removal, or the write's content would still be in the file.
    if (!cacheable(path))
        _cache.checkpoint();
}

bool LocalView::hasPendingWrites(const QString &path) { return !_cache.writesFor(path).empty(); }

std::optional<v1::Document> LocalView::document(const QString &path) {
    const std::optional<std::string> wire = _cache.document(path);
    v1::Document document;
    if (!wire || !document.ParseFromString(*wire))
        return std::nullopt;
    return document;
}

std::vector<v1::Document> LocalView::documentsIn(const QString &collectionPath) {
    std::vector<v1::Document> documents;
    for (const auto &[path, wire] : _cache.documentsIn(collectionPath)) {
        v1::Document document;
        if (document.ParseFromString(wire))
            documents.push_back(std::move(document));
    }
    return documents;
}

std::optional<ReceivedDocument> LocalView::readCached(const v1::Document &document) {
    try {
        return receiveDocument(_database, document);
    } catch (const DocumentStoreError &e) {
        const QString name = fromStd(document.name());
        // Keyed by name, so repeated reads of a bad copy do not fill the log.
        if (!_unreadable.contains(name)) {
            _unreadable.insert(name);
            qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore cache: the copy of %1 cannot be read and counts as missing: %2")
                                                .arg(name, e.message());
        }
        return std::nullopt;
    }
}

} // namespace kelvaro::platform::documents
