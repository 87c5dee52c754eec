#pragma once

#include "kelvaro/platform/platform.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

namespace kelvaro::platform {

// SHA-256 by the system's crypto library, which uses the processor's SHA instructions where
// it has them: on this kind of machine some fifteen times the rate of Qt's own (bench_sha256).
class KELVARO_PLATFORM_EXPORT Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 &&) noexcept;
    Sha256 &operator=(Sha256 &&) noexcept;

    void addData(QByteArrayView bytes);
    // The 32 raw bytes of the digest of everything added; the hash starts over after it.
    QByteArray result();

    static QByteArray hash(QByteArrayView bytes);

private:
    struct Context;
    std::unique_ptr<Context> _context;
};

} // namespace kelvaro::platform
