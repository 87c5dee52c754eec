// SHA-256 rates on this machine: the crypto library's (what the LAN server uses for the
// optional checksums of pieces and files) beside Qt's own, over the same 5 MiB pieces.
//   bench_sha256 [--size-mib N] [--runs N]
#include "kelvaro/platform/sha256.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr qsizetype kPiece = 5 * 1024 * 1024;

template <typename Hash>
double mibPerSecond(const QByteArray &data, int runs, Hash hash) {
    // Each run times one pass over all the data and gives one rate; the callback gets views into
    // the data, so no copying is timed.
    std::vector<double> rates;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        // The last piece may be shorter: 256 MiB are 51 full pieces and one of 1 MiB.
        for (qsizetype at = 0; at < data.size(); at += kPiece)
            hash(QByteArrayView(data.constData() + at, std::min(kPiece, data.size() - at)));
        rates.push_back(double(data.size()) / (1024.0 * 1024.0) / (double(clock.nsecsElapsed()) / 1e9));
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    qsizetype sizeMiB = 256;
    int runs = 5;
    const QStringList arguments = QCoreApplication::arguments();
    // Options are read as name and value pairs. Unknown names are passed over, and text that is
    // not a number becomes 0 and is raised to 1.
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--size-mib"))
            sizeMiB = std::max(1, arguments[i + 1].toInt());
        else if (arguments[i] == QLatin1String("--runs"))
            runs = std::max(1, arguments[i + 1].toInt());
    }
    QByteArray data(sizeMiB * 1024 * 1024, Qt::Uninitialized);
    // The fixed seed gives the same bytes at every start, and both libraries hash this one buffer.
    QRandomGenerator(11).fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);

    QByteArray viaLibrary, viaQt;
    // Each variable is overwritten piece by piece and ends with the digest of the last piece;
    // those two are compared below and decide the exit status.
    const double library = mibPerSecond(data, runs, [&](QByteArrayView piece) { viaLibrary = kelvaro::platform::Sha256::hash(piece); });
    const double qt = mibPerSecond(data, runs, [&](QByteArrayView piece) {
        viaQt = QCryptographicHash::hash(piece, QCryptographicHash::Sha256);
    });
    std::printf("SHA-256 of %lld MiB in 5 MiB pieces, median of %d runs\n", qlonglong(sizeMiB), runs);
    std::printf("  crypto library: %8.0f MiB/s\n", library);
    std::printf("  Qt:             %8.0f MiB/s\n", qt);
    std::printf("  ratio %.1f x; same digests: %s\n", library / qt, viaLibrary == viaQt ? "yes" : "NO");
    return viaLibrary == viaQt ? 0 : 1;
}
