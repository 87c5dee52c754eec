#pragma once

#include "services/transfer_manager.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

namespace kelvaro::app {

// Transfers as rows for the view. A new list is applied as row changes (removed, inserted,
// changed) against the rows shown, never as a reset, so the view keeps its delegates.
class TransferListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the transfers tab")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        FileNameRole = Qt::UserRole + 1,
        IsDirectRole,
        FailedRole,
        ProgressRole,
        PausedRole,
        PercentTextRole,  // "37.5%"
        SizeTextRole,     // "1.5 / 12.0 MB"
        RateTextRole,     // "2.0 MB/s • ~3s left", "रुका हुआ (Paused)"
        SubtitleTextRole, // "12.0 MB • Direct • MH01AB - Ravi"
    };
    Q_ENUM(Role)

    // Shown in place of speed and time left while nothing arrives.
    static constexpr const char *pausedText = "रुका हुआ (Paused)";

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(_items.size()); }

    void apply(const TransferList &items);
    TransferItemPtr at(int row) const;

    // Texts of a card, in the units the tab shows (1 MB = 1,048,576 bytes, one decimal).
    static QString megabytes(qint64 bytes);
    static QString percentText(const TransferItem &item);
    static QString sizeText(const TransferItem &item);
    static QString rateText(const TransferItem &item);
    static QString subtitleText(const TransferItem &item);
    // The survey folder the file went to, "" while it is not known.
    static QString surveyFolder(const TransferItem &item);

signals:
    void countChanged();

private:
    TransferList _items;
};

} // namespace kelvaro::app
