// The piece index of a PUT, and the piece limits an announced size and count lead to.
#include "fuzz_target.h"

#include "services/lan_requests.h"

#include "kelvaro/platform/error.h"

#include <cstring>
#include <limits>

using namespace kelvaro;
using namespace kelvaro::app;

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const qint64 index = lan::parseChunkIndex(text);
        FUZZ_CHECK(index >= 0);
        // Its offset, and the end of a whole piece there, fit in a file offset.
        FUZZ_CHECK(index <= (std::numeric_limits<qint64>::max() - lan::chunkSize) / lan::chunkSize);
    } catch (const Error &) {
    }
    // The same bytes as an announced size and piece count, within what init accepts.
    if (size >= 16) {
        qint64 bytes = 0, chunks = 0;
        std::memcpy(&bytes, data, 8);
        std::memcpy(&chunks, data + 8, 8);
        bytes = bytes < 0 ? -(bytes + 1) % (lan::maxUnfinishedBytes + 1) : bytes % (lan::maxUnfinishedBytes + 1);
        chunks = chunks < 0 ? -(chunks + 1) % (lan::maxUnfinishedBytes / lan::chunkSize + 2)
                            : chunks % (lan::maxUnfinishedBytes / lan::chunkSize + 2);
        const qint64 pieces = lan::chunkLimit(bytes, chunks);
        FUZZ_CHECK(pieces > 0);
        FUZZ_CHECK(bytes == 0 || (pieces - 1) * lan::chunkSize < bytes);
        FUZZ_CHECK(lan::reservedBytes(bytes, chunks) >= bytes);
    }
    return 0;
}
