/*
 * Gives the test process a throwaway home by creating a folder and pointing environment variables
 * into it.
 */
#include "test_main.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace kelvaro::test {

namespace {
// Destroyed with the other static objects at exit, which removes the folder.
std::unique_ptr<QTemporaryDir> home;
}

void useTemporaryHome() {
    home = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kelvaro-test-XXXXXX"));
    if (!home->isValid())
        std::abort();
    const QString root = home->path();
    // Creates the folder before exporting it: "/.config" becomes <root>/.config, and an empty
    // `relative` stands for the root itself.
    const auto set = [&root](const char *name, const QString &relative) {
        const QString path = root + relative;
        QDir().mkpath(path);
        qputenv(name, path.toLocal8Bit());
    };
    set("HOME", QString());
    set("XDG_CONFIG_HOME", QStringLiteral("/.config"));
    set("XDG_DATA_HOME", QStringLiteral("/.local/share"));
    set("XDG_CACHE_HOME", QStringLiteral("/.cache"));
    set("XDG_STATE_HOME", QStringLiteral("/.local/state"));
    set("XDG_RUNTIME_DIR", QStringLiteral("/run"));
    set("TMPDIR", QStringLiteral("/tmp"));
    QFile::setPermissions(root + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString temporaryHome() { return home ? home->path() : QString(); }

} // namespace kelvaro::test
