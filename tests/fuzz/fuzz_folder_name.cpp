// The survey folder rule and the single-path-component rule that guards every name from the
// phone or the cloud.
#include "fuzz_target.h"

#include "services/storage_settings_service.h"

#include "kelvaro/common/path_rules.h"
#include "kelvaro/platform/error.h"

#include <QDir>

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::common;

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Vehicle number, owner name and survey identifier, separated by NUL bytes.
    const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)).split('\0');
    const QString vehicle = QString::fromUtf8(parts.value(0));
    const QString owner = QString::fromUtf8(parts.value(1));
    const QString survey = QString::fromUtf8(parts.value(2));

    const QString folder = StorageSettingsService::buildFolderName(vehicle, owner, survey);
    FUZZ_CHECK(!folder.isEmpty());
    if (!vehicle.trimmed().isEmpty() || !owner.trimmed().isEmpty()) {
        for (const QChar c : u"\\/:*?\"<>|")
            FUZZ_CHECK(!folder.contains(c));
    } else {
        FUZZ_CHECK(folder == (survey.isEmpty() ? QStringLiteral("Unknown") : survey));
    }

    // A name that passes the rule stays directly below its parent, whatever it holds.
    const QString root = QStringLiteral("/media/root");
    for (const QString &name : {folder, vehicle, survey}) {
        if (!isSinglePathComponent(name)) {
            try {
                joinPathComponent(root, name);
                FUZZ_CHECK(false);
            } catch (const Error &) {
            }
            continue;
        }
        const QString joined = joinPathComponent(root, name);
        FUZZ_CHECK(joined.startsWith(root + u'/'));
        FUZZ_CHECK(QDir::cleanPath(joined).section(u'/', 0, -2) == root);
        FUZZ_CHECK(!name.contains(QChar(0)));
    }
    return 0;
}
