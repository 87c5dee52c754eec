// A request's method and target, split and matched against the LAN server's real route table,
// then its path parameters read as the handlers read them.
#include "fuzz_target.h"

#include "services/http_server_service.h"
#include "services/lan_requests.h"

#include "kelvaro/platform/error.h"

#include <QCoreApplication>

using namespace kelvaro;

namespace {
const platform::HttpRouter *router = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static QCoreApplication application(*argc, *argv);
    static const platform::HttpRouter routes = app::HttpServerService::instance().buildRouter();
    router = &routes;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // "METHOD\ntarget": the engine hands over a C string, so the target ends at a NUL.
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray method = newline < 0 ? QByteArray("GET") : input.left(newline);
    QByteArray target = newline < 0 ? input : input.mid(newline + 1);
    if (const qsizetype nul = target.indexOf('\0'); nul >= 0)
        target.truncate(nul);

    platform::HttpRequest request;
    request.method = method;
    request.setTarget(QString::fromUtf8(target));
    FUZZ_CHECK(!request.path.contains(QLatin1Char('?')));
    const auto match = router->match(request.method, request.path);
    if (!match)
        return 0;
    FUZZ_CHECK(match->parameters.size() == match->route->parameterNames.size());
    request.parameterNames = match->route->parameterNames;
    request.pathParameters = match->parameters;
    for (const QString &name : request.parameterNames)
        FUZZ_CHECK(request.parameter(name) == request.pathParameters.at(request.parameterNames.indexOf(name)));
    if (request.parameterNames.contains(QStringLiteral("chunk"))) {
        try {
            const qint64 index = app::lan::parseChunkIndex(request.parameter(u"chunk"));
            FUZZ_CHECK(index >= 0 && index <= app::lan::maxUnfinishedBytes / app::lan::chunkSize);
        } catch (const Error &) {
        }
    }
    return 0;
}
