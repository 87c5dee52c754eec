/*
 * Computes SHA-256 through OpenSSL's digest interface, either in pieces or in one call. The
 * context is started on construction and again after each result, so an object can hash one input
 * after another.
 */
#include "kelvaro/platform/sha256.h"

#include "kelvaro/platform/error.h"

#include <openssl/evp.h>

namespace kelvaro::platform {

struct Sha256::Context {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
    void start() {
        // Also catches a failed allocation, which leaves md null.
        if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1)
            throw Error(QStringLiteral("SHA-256 is not available from the crypto library"));
    }
};

Sha256::Sha256() : _context(std::make_unique<Context>()) { _context->start(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;

void Sha256::addData(QByteArrayView bytes) {
    // Empty input is skipped and leaves the digest unchanged.
    if (!bytes.isEmpty() && EVP_DigestUpdate(_context->md, bytes.data(), size_t(bytes.size())) != 1)
        throw Error(QStringLiteral("SHA-256 update failed"));
}

QByteArray Sha256::result() {
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(_context->md, reinterpret_cast<unsigned char *>(digest.data()), &length) != 1)
        throw Error(QStringLiteral("SHA-256 final step failed"));
    // The buffer has room for OpenSSL's longest digest; SHA-256 fills 32 bytes of it.
    digest.truncate(int(length));
    _context->start();
    return digest;
}

QByteArray Sha256::hash(QByteArrayView bytes) {
    Sha256 sha;
    sha.addData(bytes);
    return sha.result();
}

} // namespace kelvaro::platform
