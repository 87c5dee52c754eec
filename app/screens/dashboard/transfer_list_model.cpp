#include "screens/dashboard/transfer_list_model.h"

#include <QFileInfo>

#include <cmath>

namespace kelvaro::app {

namespace {
constexpr double bytesPerMb = 1048576.0;

QString oneDecimal(double value) { return QString::number(value, 'f', 1); }
} // namespace

QString TransferListModel::megabytes(qint64 bytes) { return oneDecimal(double(bytes) / bytesPerMb); }

QString TransferListModel::percentText(const TransferItem &item) { return oneDecimal(item.progress() * 100) + u'%'; }

QString TransferListModel::sizeText(const TransferItem &item) {
    return megabytes(item.transferredBytes) + QStringLiteral(" / ") + megabytes(item.totalBytes) + QStringLiteral(" MB");
}

QString TransferListModel::rateText(const TransferItem &item) {
    // A stalled transfer has no honest speed or time left to show.
    if (item.paused)
        return QString::fromUtf8(pausedText);
    const QString speed = oneDecimal(item.speedBytesPerSecond / bytesPerMb) + QStringLiteral(" MB/s");
    if (item.allBytesIn())
        return speed + QStringLiteral(" • Finishing...");
    const qint64 left = item.remainingSeconds();
    // Too slow, or the size not yet known, to say how long it takes.
    return left < 1 ? speed : speed + QStringLiteral(" • ~%1s left").arg(left);
}

QString TransferListModel::surveyFolder(const TransferItem &item) {
    const bool direct = item.source == QLatin1String(TransferItem::sourceDirect);
    // A cloud download names its survey by the folder; a LAN upload's folder is where it was stored.
    if (!direct)
        return item.surveyId.value_or(QString());
    if (item.localPath && !item.localPath->isEmpty())
        return QFileInfo(QFileInfo(*item.localPath).absolutePath()).fileName();
    return {};
}

QString TransferListModel::subtitleText(const TransferItem &item) {
    QString text = megabytes(item.totalBytes) + QStringLiteral(" MB • ") +
                   (item.source == QLatin1String(TransferItem::sourceDirect) ? QStringLiteral("Direct")
                                                                              : QStringLiteral("Cloud"));
    // The survey folder tells files of the same name apart; it holds the vehicle number when
    // there is one, so the number alone is shown only while the folder is unknown.
    const QString folder = surveyFolder(item);
    if (!folder.isEmpty())
        text += QStringLiteral(" • ") + folder;
    else if (item.vehicleNumber && !item.vehicleNumber->isEmpty())
        text += QStringLiteral(" • ") + *item.vehicleNumber;
    return text;
}

int TransferListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(_items.size()); }

QVariant TransferListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= _items.size())
        return {};
    const TransferItem &item = *_items[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case FileNameRole: return item.fileName;
    case IsDirectRole: return item.source == QLatin1String(TransferItem::sourceDirect);
    case FailedRole: return item.errorMessage.has_value();
    case ProgressRole: return item.progress();
    case PausedRole: return item.paused;
    case PercentTextRole: return percentText(item);
    case SizeTextRole: return sizeText(item);
    case RateTextRole: return rateText(item);
    case SubtitleTextRole: return subtitleText(item);
    }
    return {};
}

QHash<int, QByteArray> TransferListModel::roleNames() const {
    return {{FileNameRole, "fileName"},       {IsDirectRole, "isDirect"}, {FailedRole, "failed"},
            {ProgressRole, "progress"},       {PausedRole, "paused"},     {PercentTextRole, "percentText"},
            {SizeTextRole, "sizeText"},       {RateTextRole, "rateText"}, {SubtitleTextRole, "subtitleText"}};
}

TransferItemPtr TransferListModel::at(int row) const {
    return row >= 0 && row < _items.size() ? _items[row] : nullptr;
}

void TransferListModel::apply(const TransferList &items) {
    const int before = int(_items.size());
    // Rows whose item left the list go first, from the bottom up.
    for (int row = int(_items.size()) - 1; row >= 0; --row) {
        if (!items.contains(_items[row])) {
            beginRemoveRows({}, row, row);
            _items.removeAt(row);
            endRemoveRows();
        }
    }
    // Then the new list is walked in order: a row in place stays, a missing one is inserted,
    // one further down is moved up.
    for (int row = 0; row < items.size(); ++row) {
        const TransferItemPtr &item = items[row];
        if (row < _items.size() && _items[row] == item)
            continue;
        const qsizetype found = _items.indexOf(item, row);
        if (found >= 0) {
            beginMoveRows({}, int(found), int(found), {}, row);
            _items.move(found, row);
            endMoveRows();
        } else {
            beginInsertRows({}, row, row);
            _items.insert(row, item);
            endInsertRows();
        }
    }
    // The items are the live ones: what they show may have changed in every row.
    if (!_items.isEmpty())
        emit dataChanged(index(0), index(int(_items.size()) - 1));
    if (int(_items.size()) != before)
        emit countChanged();
}

} // namespace kelvaro::app
