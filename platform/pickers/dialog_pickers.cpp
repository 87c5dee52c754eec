#include "dialog_pickers.h"

#include <QFileDialog>
#include <QPointer>
#include <qcoro/qcorosignal.h>

namespace kelvaro::platform {

namespace {
// Runs the dialog without a nested event loop, so the program keeps serving while it is open.
QCoro::Task<QStringList> runDialog(QFileDialog *dialog) {
    QPointer<QFileDialog> guard(dialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->open();
    const auto result = co_await qCoro(dialog, &QFileDialog::finished);
    QStringList chosen;
    if (guard && result == QDialog::Accepted)
        chosen = guard->selectedFiles();
    if (guard)
        guard->deleteLater();
    co_return chosen;
}
} // namespace

QCoro::Task<std::optional<QString>> DialogPickers::pickFolder(QString title, QString startFolder) {
    auto *dialog = new QFileDialog(nullptr, title, startFolder);
    dialog->setObjectName(QStringLiteral("kelvaroFolderPicker"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    const QStringList chosen = co_await runDialog(dialog);
    if (chosen.isEmpty())
        co_return std::nullopt;
    co_return chosen.first();
}

QCoro::Task<QStringList> DialogPickers::pickFiles(QString title, QStringList nameFilters) {
    auto *dialog = new QFileDialog(nullptr, title);
    dialog->setObjectName(QStringLiteral("kelvaroFilePicker"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    if (!nameFilters.isEmpty())
        dialog->setNameFilter(nameFilters.join(u' '));
    co_return co_await runDialog(dialog);
}

} // namespace kelvaro::platform
