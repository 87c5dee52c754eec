// Time from process start to the main window's first frame: the program beside a bare
// Qt Quick window, each started several times under a fresh temporary home.
//   bench_startup [runs]
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Milliseconds the program reported for its first frame, or -1.
long long firstFrameMs(const QString &binary) {
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/.cache"));
    // Both on the same platform: without a display the program runs offscreen by itself, and the
    // bare window, which has no such fallback, would not start at all.
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")) && env.value(QStringLiteral("DISPLAY")).isEmpty() &&
        env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(binary, {});
    static const QRegularExpression pattern(QStringLiteral("First frame drawn (\\d+) ms"));
    QString output;
    long long result = -1;
    for (int i = 0; i < 100 && result < 0; ++i) {
        process.waitForReadyRead(100);
        output += QString::fromUtf8(process.readAll());
        if (const auto match = pattern.match(output); match.hasMatch())
            result = match.captured(1).toLongLong();
    }
    process.terminate();
    if (!process.waitForFinished(3000))
        process.kill();
    process.waitForFinished(3000);
    return result;
}

long long median(std::vector<long long> values) {
    std::sort(values.begin(), values.end());
    // With seven values this takes index 3, the fourth smallest. Failed starts count as -1 and
    // sort first, so four failures in seven make the median -1.
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    // Text that is no number gives 0 from atoi, which is raised to one run.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const QString dir = QCoreApplication::applicationDirPath();
    std::vector<long long> program, reference;
    for (int i = 0; i < runs; ++i) {
        // Interleaved, so both see the same machine load.
        program.push_back(firstFrameMs(dir + QStringLiteral("/kelvaro")));
        reference.push_back(firstFrameMs(dir + QStringLiteral("/bench_startup_reference")));
    }
    std::printf("platform: %s, %d runs each\n", qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("default")).toUtf8().constData(), runs);
    std::printf("kelvaro first frame:          median %lld ms\n", median(program));
    std::printf("bare Qt Quick window (ref):   median %lld ms\n", median(reference));
    // The exit status follows the program's median; the reference window's is printed without
    // being tested.
    return median(program) < 0 ? 1 : 0;
}
