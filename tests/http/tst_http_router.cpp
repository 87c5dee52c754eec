// Route matching and the answer helpers, without a network.
#include "test_main.h"

#include "http/request_log.h"
#include "kelvaro/platform/http_engine.h"

using namespace kelvaro::platform;

namespace {
// Calls the router, the request and response helpers and the log formatter directly, with no
// server or event loop. Lookups go through lanTable, which builds a new router per call from
// handlers made here. A match yields the route and the path's parameter values, and the tests
// check those without running a handler. The names given to the handlers therefore only tell the
// table's rows apart for the reader. No state is shared between tests, so their order does not
// matter.
HttpHandler named(const QString &name) {
    return [name](const HttpRequest &) -> QCoro::Task<HttpResponse> { co_return HttpResponse::text(200, name); };
}

// The LAN server's table, in its order, plus a literal route behind a pattern that covers it.
HttpRouter lanTable() {
    HttpRouter router;
    // Order matters: the first route that fits is taken, so moving an entry can change which one
    // answers. The patterns for a status and for a piece both fit /upload/x/status, but they are
    // kept apart by GET and PUT.
    router.get("/ping", named("ping"))
        .post("/auth/token", named("auth"))
        .post("/upload/init", named("init"))
        .get("/upload/<id>/status", named("status"))
        .put("/upload/<id>/<chunk>", named("chunk"))
        .post("/upload/<id>/complete", named("complete"))
        .post("/media/delete", named("delete"))
        .post("/disconnect", named("disconnect"))
        .get("/files/<name>", named("file"))
        .get("/files/latest", named("never reached"));
    return router;
}
} // namespace

class TestHttpRouter : public QObject {
    Q_OBJECT
private slots:
    void matchesTheTable_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("pattern");  // empty: no route
        QTest::addColumn<QStringList>("parameters");

        QTest::newRow("literal") << QByteArray("GET") << "/ping" << "/ping" << QStringList{};
        QTest::newRow("HEAD takes the GET route") << QByteArray("HEAD") << "/ping" << "/ping" << QStringList{};
        QTest::newRow("method must match") << QByteArray("POST") << "/ping" << "" << QStringList{};
        // HEAD falls back on GET routes alone. This path exists for POST, which does not help it.
        QTest::newRow("HEAD has no POST route") << QByteArray("HEAD") << "/disconnect" << "" << QStringList{};
        QTest::newRow("unknown path") << QByteArray("GET") << "/pong" << "" << QStringList{};
        // A path must fit to its last character: a slash at the end is not forgiven, nor is
        // anything after the literal text in the next rows.
        QTest::newRow("trailing slash") << QByteArray("GET") << "/ping/" << "" << QStringList{};
        QTest::newRow("prefix only") << QByteArray("GET") << "/pingpong" << "" << QStringList{};
        QTest::newRow("status") << QByteArray("GET") << "/upload/abc-1/status" << "/upload/<id>/status" << QStringList{"abc-1"};
        QTest::newRow("piece") << QByteArray("PUT") << "/upload/abc/7" << "/upload/<id>/<chunk>" << QStringList{"abc", "7"};
        // A PUT to a status path is a piece whose index is the word status.
        QTest::newRow("PUT on status path") << QByteArray("PUT") << "/upload/abc/status" << "/upload/<id>/<chunk>"
                                            << QStringList{"abc", "status"};
        QTest::newRow("complete") << QByteArray("POST") << "/upload/x/complete" << "/upload/<id>/complete" << QStringList{"x"};
        // A parameter needs at least one character, so the empty segment between the two slashes
        // cannot be an id.
        QTest::newRow("empty parameter") << QByteArray("PUT") << "/upload//7" << "" << QStringList{};
        // To fit the status pattern the id would have to be "a/b", and a parameter ends at the
        // next slash.
        QTest::newRow("parameter spans no slash") << QByteArray("GET") << "/upload/a/b/status" << "" << QStringList{};
        QTest::newRow("too many segments") << QByteArray("PUT") << "/upload/a/1/2" << "" << QStringList{};
        // Decoding comes after matching. Done first, %2F would turn into a slash, the path would
        // be /files/a b/c with a segment too many, and no route would fit.
        QTest::newRow("parameter is decoded") << QByteArray("GET") << "/files/a%20b%2Fc" << "/files/<name>" << QStringList{"a b/c"};
        QTest::newRow("first match wins") << QByteArray("GET") << "/files/latest" << "/files/<name>" << QStringList{"latest"};
        QTest::newRow("regex characters are literal") << QByteArray("POST") << "/media.delete" << "" << QStringList{};
    }
    void matchesTheTable() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QString, pattern);
        QFETCH(QStringList, parameters);
        const HttpRouter router = lanTable();
        const auto match = router.match(method, path);
        if (pattern.isEmpty()) {
            // The message names the pattern that was matched by mistake, and looks into the match
            // only when there is one.
            QVERIFY2(!match, qPrintable(match ? match->route->pattern : QString()));
            return;
        }
        QVERIFY(match);
        QCOMPARE(match->route->pattern, pattern);
        QCOMPARE(match->parameters, parameters);
    }

    void requestNamesItsParameters() {
        const auto match = lanTable().match("PUT", "/upload/u1/3");
        QVERIFY(match);
        HttpRequest request;
        // Names and values are two lists that belong together by position: id and chunk beside u1
        // and 3. Filling one without the other would leave parameter() nothing to pair.
        request.parameterNames = match->route->parameterNames;
        request.pathParameters = match->parameters;
        request.headers = {{"X-User-Id", "abc"}};
        QCOMPARE(request.parameter(u"id"), QStringLiteral("u1"));
        QCOMPARE(request.parameter(u"chunk"), QStringLiteral("3"));
        // An unknown name gives an empty string, not an error, so a handler cannot tell it from a
        // misspelt one.
        QCOMPARE(request.parameter(u"other"), QString());
        // The header was stored as X-User-Id and is found in lower case, since HTTP header names
        // ignore case.
        QCOMPARE(request.header("x-user-id"), std::optional<QByteArray>("abc"));
    }

    void malformedPatternsAreRefused_data() {
        QTest::addColumn<QString>("pattern");
        QTest::newRow("relative") << "ping";
        QTest::newRow("unclosed") << "/upload/<id";
        QTest::newRow("empty name") << "/upload/<>/x";
    }
    void malformedPatternsAreRefused() {
        QFETCH(QString, pattern);
        HttpRouter router;
        // The refusal comes when the route is added, so a bad pattern stops the setup instead of
        // silently missing requests later.
        QVERIFY_THROWS_EXCEPTION(kelvaro::Error, router.get(pattern, named("x")));
    }

    void jsonKeepsKeyOrder() {
        OrderedJsonObject object{{"status", "online"}, {"uid", ""}};
        QCOMPARE(object.toJson(), QByteArray(R"({"status":"online","uid":""})"));
        // Qt's own JSON object would sort the keys and put "deleted" first. The cast makes the
        // product 64 bits wide: 5242880 * 1000 = 5242880000 does not fit an int, and it must be
        // printed in full digits.
        object = OrderedJsonObject{{"success", true}, {"deleted", false}, {"lastChunk", -1}, {"size", qint64(5242880) * 1000}};
        QCOMPARE(object.toJson(), QByteArray(R"({"success":true,"deleted":false,"lastChunk":-1,"size":5242880000})"));
        object = OrderedJsonObject{{"z", "quote \" slash \\ line\n"}, {"a", "सर्वे"}, {"n", QJsonValue()}};
        QCOMPARE(object.toJson(), QStringLiteral("{\"z\":\"quote \\\" slash \\\\ line\\n\",\"a\":\"सर्वे\",\"n\":null}").toUtf8());
        QCOMPARE(OrderedJsonObject().toJson(), QByteArray("{}"));

        const HttpResponse response = HttpResponse::json(403, {{"error", "Unauthorized: paired UID mismatch"}});
        QCOMPARE(response.status, 403);
        QCOMPARE(response.header("content-type"), std::optional<QByteArray>("application/json; charset=utf-8"));
        QCOMPARE(HttpResponse::text(404, "Route not found").header("Content-Type"),
                 std::optional<QByteArray>("application/octet-stream; charset=utf-8"));
    }

    void requestBodyAsJsonObject() {
        HttpRequest request;
        request.body = R"({"token":"t","uid":"u"})";
        QCOMPARE(request.jsonObject().value("token").toString(), QStringLiteral("t"));
        // Text that is not JSON, valid JSON that is an array, and an empty body all throw. A
        // handler thus cannot mistake a bad body for an object without members.
        for (const QByteArray &body : {QByteArray("not json"), QByteArray("[1,2]"), QByteArray()}) {
            request.body = body;
            QVERIFY_THROWS_EXCEPTION(kelvaro::Error, request.jsonObject());
        }
    }

    void logLineLayout() {
        // The duration 3260 is in microseconds: 3.26 ms, rounded to 3.3. The target holds %1 and
        // %2, which QString::arg would take for places to fill in, and they must come out as they
        // went in.
        RequestLogEntry entry{QDateTime(QDate(2026, 5, 4), QTime(10, 15, 30, 120)), 3260, "GET", 200, "/a%1b?q=%2", {}, {}};
        QCOMPARE(formatRequestLogLine(entry), QStringLiteral("2026-05-04T10:15:30.120 3.3ms GET 200 /a%1b?q=%2"));
        entry.status = 500;
        entry.error = "disk full";
        QCOMPARE(formatRequestLogLine(entry), QStringLiteral("2026-05-04T10:15:30.120 3.3ms GET 500 /a%1b?q=%2 error: disk full"));
        // A request that broke off before it was understood has no method and a status of 0. Both
        // are printed as a dash, and the note goes in parentheses.
        entry = RequestLogEntry{entry.arrival, 0, {}, 0, "/x", {}, "connection closed"};
        QCOMPARE(formatRequestLogLine(entry), QStringLiteral("2026-05-04T10:15:30.120 0.0ms - - /x (connection closed)"));
    }
};

KELVARO_TEST_MAIN(TestHttpRouter)
#include "tst_http_router.moc"
