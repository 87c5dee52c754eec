// The JSON bodies and headers of every LAN route that reads them: init, delete, the token
// hand-over, the account a request names and the checksum headers.
#include "fuzz_target.h"

#include "services/lan_requests.h"
#include "services/storage_settings_service.h"

#include "kelvaro/common/path_rules.h"
#include "kelvaro/platform/error.h"

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::common;

// Turns one fuzz input into a request and runs the header and JSON body readers on it, checking
// whatever they accept. Each reader has its own try block, so a refusal, thrown as Error, does not
// keep the later ones from running; a body that is no JSON object ends the run early. FUZZ_CHECK
// aborts instead of throwing, so the catches cannot swallow a failed check.
extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Header lines ("Name: value"), an empty line, then the body.
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    // Without an empty line split is -1 and the whole input is the body. "A: b\n\n{}" gives split
    // 4, the header A and the body {}.
    const qsizetype split = input.indexOf("\n\n");
    platform::HttpRequest request;
    request.body = split < 0 ? input : input.mid(split + 2);
    if (split >= 0) {
        for (const QByteArray &line : input.left(split).split('\n')) {
            // A colon that is missing or stands first adds no header, so header names are not
            // empty.
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
    }

    for (const char *header : {lan::chunkHashHeader, lan::fileHashHeader}) {
        try {
            if (const auto digest = lan::sha256Header(request, header))
                FUZZ_CHECK(digest->size() == 32);
        } catch (const Error &) {
        }
    }

    QJsonObject body;
    try {
        body = request.jsonObject();
    } catch (const Error &) {
        return 0;
    }
    try {
        lan::namedAccount(request, body);
    } catch (const Error &) {
    }
    try {
        const lan::InitFields init = lan::readInitFields(body);
        FUZZ_CHECK(isSinglePathComponent(init.fileName));
        FUZZ_CHECK(isSinglePathComponent(init.folderName));
        FUZZ_CHECK(init.mediaId.isEmpty() || isSinglePathComponent(init.mediaId));
        FUZZ_CHECK(init.totalBytes >= 0 && init.totalBytes <= lan::maxUnfinishedBytes);
        FUZZ_CHECK(init.totalChunks >= 0);
        FUZZ_CHECK(init.folderName == StorageSettingsService::buildFolderName(init.vehicleNumber, init.ownerName, init.surveyId));
        const qint64 pieces = lan::chunkLimit(init.totalBytes, init.totalChunks);
        // Bounding pieces here keeps the product in the next check at maxUnfinishedBytes +
        // chunkSize or less.
        FUZZ_CHECK(pieces > 0 && pieces <= lan::maxUnfinishedBytes / lan::chunkSize + 1);
        FUZZ_CHECK(lan::reservedBytes(init.totalBytes, init.totalChunks) <= pieces * lan::chunkSize);
    } catch (const Error &) {
    }
    try {
        lan::readDeleteFields(body);
    } catch (const Error &) {
    }
    try {
        const lan::TokenFields token = lan::readTokenFields(body);
        // The token may be absent, but one that is present must hold text.
        FUZZ_CHECK(!token.token || !token.token->isEmpty());
    } catch (const Error &) {
    }
    return 0;
}
