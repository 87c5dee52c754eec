#pragma once

#include "kelvaro/platform/pickers.h"

namespace kelvaro::platform {

// Folder and file choosers as the platform's own dialogs (Qt's where none exists).
class KELVARO_PLATFORM_EXPORT DialogPickers : public Pickers {
public:
    QCoro::Task<std::optional<QString>> pickFolder(QString startFolder, QString confirmText) override;
    QCoro::Task<QStringList> pickFiles(QString groupLabel, QStringList extensions) override;
};

} // namespace kelvaro::platform
