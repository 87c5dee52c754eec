/*
 * Lets the user choose a folder or files and suspends the caller until the dialog closes. The two
 * pickers configure a dialog on the heap and hand it to runDialog, which opens it, collects the
 * selection and disposes of it. Cancelling gives an empty list, which pickFolder turns into
 * nullopt.
 */
#include "dialog_pickers.h"

#include <QFileDialog>
#include <QPointer>
#include <qcoro/qcorosignal.h>

namespace kelvaro::platform {

namespace {
// Runs the dialog without a nested event loop, so the program keeps serving while it is open.
QCoro::Task<QStringList> runDialog(QFileDialog *dialog) {
    // The dialog may be destroyed while the coroutine is suspended, so it is checked again after
    // the wait.
    QPointer<QFileDialog> guard(dialog);
    // The selection is read after closing, so closing must not delete the dialog.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->open();
    const auto result = co_await qCoro(dialog, &QFileDialog::finished);
    QStringList chosen;
    if (guard && result == QDialog::Accepted)
        chosen = guard->selectedFiles();
    // The coroutine can resume inside the dialog's own finished signal; deleting it directly would
    // destroy the sender mid-emission.
    if (guard)
        guard->deleteLater();
    co_return chosen;
}
} // namespace

QCoro::Task<std::optional<QString>> DialogPickers::pickFolder(QString startFolder, QString confirmText) {
    auto *dialog = new QFileDialog(nullptr, confirmText, startFolder);
    dialog->setLabelText(QFileDialog::Accept, confirmText);
    dialog->setObjectName(QStringLiteral("kelvaroFolderPicker"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    const QStringList chosen = co_await runDialog(dialog);
    if (chosen.isEmpty())
        co_return std::nullopt;
    co_return chosen.first();
}

QCoro::Task<QStringList> DialogPickers::pickFiles(QString groupLabel, QStringList extensions) {
    auto *dialog = new QFileDialog(nullptr, groupLabel);
    dialog->setObjectName(QStringLiteral("kelvaroFilePicker"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    if (!extensions.isEmpty()) {
        QStringList patterns;
        for (const QString &extension : extensions)
            patterns << QStringLiteral("*.") + extension;
        // Label "Images" with png and jpg gives "Images (*.png *.jpg)"; extensions come without
        // their dot.
        dialog->setNameFilter(QStringLiteral("%1 (%2)").arg(groupLabel, patterns.join(u' ')));
    }
    co_return co_await runDialog(dialog);
}

} // namespace kelvaro::platform
