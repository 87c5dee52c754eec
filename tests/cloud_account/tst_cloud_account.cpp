// The account service and callable functions clients against the demo cloud's emulators
// (cloud/start), plus canned peers on loopback for answers no real server gives.
#include "test_main.h"
#include "await.h"
#include "demo_cloud.h"
#include "log_capture.h"

#include "cloud/account/rest_account_service.h"
#include "cloud/account/secret_store.h"
#include "cloud/project/default_cloud_app.h"
#include "cloud/functions/https_cloud_functions.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include <memory>

using namespace kelvaro;
using namespace kelvaro::platform;
using namespace kelvaro::test;
using namespace std::chrono_literals;

namespace {

// The same id stands written out in the expected store keys and URLs of several tests, so a new
// value here has to be carried into those strings too. The demo- prefix matters as well: the
// endpoints test expects projects with it to get emulator addresses without any variable being
// set.
const QString projectId = QStringLiteral("demo-kelvaro");
// Also part of the key a kept sign-in is stored under, so the store-key literals in the tests
// depend on this host and port.
const QString accountHost = QStringLiteral("127.0.0.1:9099");
const QString documentsHost = QStringLiteral("127.0.0.1:8080");

// Emulator state outlives a run, so every account of a run is new.
QString newUid(const QString &name) {
    // Id128 is 32 hex digits without braces or dashes, of which 12 are kept. newUid("first") gives
    // something like "first-3f2a9c0d1b7e", so the emulator's account list still tells which test
    // made an account.
    return name + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

QString customToken(const QString &uid) { return QString::fromLatin1(demoCustomToken(uid)); }

// A status of 0 means that no HTTP status was received. A body that is not a JSON object reads as
// an empty object through json(), so lookups in it give undefined values instead of failing.
struct HttpResult {
    int status = 0;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Plain requests of the test itself; "Bearer owner" is the emulators' admin access.
HttpResult http(const QByteArray &verb, const QUrl &url, const QByteArray &body = {}, bool owner = true) {
    // Created on the first call, when the application object already exists, and shared by later
    // calls so that connections can be reused.
    static QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // The object download passes false here, so what it proves rests on the signed address alone
    // and not on admin rights.
    if (owner)
        request.setRawHeader("Authorization", "Bearer owner");
    QNetworkReply *reply = network.sendCustomRequest(request, verb, body);
    // Blocks the caller but keeps events flowing until the reply finishes or 20 seconds pass.
    // After a timeout the status attribute is still unset and reads as 0.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is the timer's receiver, so a timer still pending when this function returns is
    // dropped with the loop instead of calling into a dead object.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    HttpResult result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    // The manager owns its replies and lives until the process ends, so without this they would
    // pile up. Deleting a reply that is still running also closes its connection.
    reply->deleteLater();
    return result;
}

// Empty when the emulator took the account, else its answer.
QByteArray createAccount(const CloudUser &user) {
    // localId fixes the uid, so a later custom token for the same uid signs in to this account and
    // finds the profile given here.
    const QJsonObject body{{QStringLiteral("localId"), user.uid},
                           {QStringLiteral("email"), user.email},
                           {QStringLiteral("displayName"), user.displayName},
                           {QStringLiteral("phoneNumber"), user.phoneNumber}};
    const HttpResult result =
        http("POST", QUrl(QStringLiteral("http://%1/identitytoolkit.googleapis.com/v1/projects/%2/accounts").arg(accountHost, projectId)),
             QJsonDocument(body).toJson());
    return result.status == 200 ? QByteArray() : result.body;
}

// The path alternates collections and documents, as in user_uploads/<uid>/files/media-1. The three
// values go into one arg() call, so a percent sign inside the path is not taken for another
// placeholder.
QUrl documentUrl(const QString &path) {
    return QUrl(QStringLiteral("http://%1/v1/projects/%2/databases/(default)/documents/%3").arg(documentsHost, projectId, path));
}

// Empty when the store took the document, else its answer.
QByteArray writeDocument(const QString &path, const QVariantMap &strings) {
    // The document store wants each value wrapped in its type: status "uploaded" is sent as
    // {"fields":{"status":{"stringValue":"uploaded"}}}. A PATCH without an update mask creates the
    // document or replaces it whole.
    QJsonObject fields;
    for (auto it = strings.begin(); it != strings.end(); ++it)
        fields.insert(it.key(), QJsonObject{{QStringLiteral("stringValue"), it.value().toString()}});
    const HttpResult result = http("PATCH", documentUrl(path), QJsonDocument(QJsonObject{{QStringLiteral("fields"), fields}}).toJson());
    return result.status == 200 ? QByteArray() : result.body;
}

// A missing document, a missing field and a field that is not a string all come back as an empty
// string, so compare the result with a non-empty value.
QString documentString(const QString &path, const QString &field) {
    return http("GET", documentUrl(path)).json()[QStringLiteral("fields")][field][QStringLiteral("stringValue")].toString();
}

// Proves that something accepts TCP connections on the port, not which service it is. The socket
// closes when it goes out of scope.
bool answersOn(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(3000);
}

// A peer that answers every request with the same bytes (or never), then hangs up or not.
class CannedServer {
public:
    // An empty answer stands for a peer that accepts the request and stays silent. Port 0 lets the
    // system pick a free port, which host() reports afterwards.
    CannedServer(QByteArray answer, bool hangUp) : _answer(std::move(answer)), _hangUp(hangUp) {
        if (!_server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
        // The peer runs on the test's own thread, so it answers while the test waits in an event
        // loop. The handlers keep a pointer to this object, which therefore has to outlive the
        // requests sent to it.
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                // Sockets from nextPendingConnection() are children of the server and are deleted
                // with it, so nothing here has to free them.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    _received += socket->readAll();
                    // The request header can arrive in pieces, so the bytes are gathered until its
                    // closing blank line shows up. The answer does not wait for the request's
                    // body.
                    if (!_received.contains("\r\n\r\n") || _answer.isEmpty())
                        return;
                    socket->write(_answer);
                    // disconnectFromHost() sends what is still buffered before closing, so the
                    // client gets the whole canned answer and then the end of the connection.
                    if (_hangUp)
                        socket->disconnectFromHost();
                });
            }
        });
    }
    // In the host:port form that the emulator variables take.
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort()); }

private:
    QTcpServer _server;
    QByteArray _answer;
    bool _hangUp;
    QByteArray _received;
};

// A negative length announces the true size: a body of [1,2] gets Content-Length 5. Announcing
// more than the body holds makes an answer that looks broken off once the peer hangs up. The body
// is appended after the header is formatted, so its bytes stay untouched.
QByteArray httpAnswer(int status, const QByteArray &body, qint64 announcedLength = -1) {
    return QStringLiteral("HTTP/1.1 %1 X\r\nContent-Type: application/json\r\nContent-Length: %2\r\n\r\n")
               .arg(status)
               .arg(announcedLength < 0 ? body.size() : announcedLength)
               .toLatin1() +
           body;
}

// Sets environment variables for the life of one test, then puts the old values back.
class ScopedEnvironment {
public:
    // The name is kept as a pointer and not copied, so pass a string literal or something else
    // that outlives this object.
    void set(const char *name, const QByteArray &value) {
        // Unset and set-but-empty are different states, and qgetenv() alone returns an empty array
        // for both, so the unset case is saved as nullopt.
        _saved.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        qputenv(name, value);
    }
    ~ScopedEnvironment() {
        // Undone in reverse so that a name set twice ends at its first value. With X in place,
        // setting A and then B saves X and A; going backwards puts back A and then X, while going
        // forwards would leave A.
        for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
            if (it->second)
                qputenv(it->first, *it->second);
            else
                qunsetenv(it->first);
        }
    }

private:
    QList<std::pair<const char *, std::optional<QByteArray>>> _saved;
};

// One program's view of the cloud: the app, its account service and its functions client.
struct Cloud {
    // A test that redirects the endpoints declares its ScopedEnvironment before the Cloud. The
    // variables are then in place while the app is set up, and they are put back only after ~Cloud
    // has waited for the service.
    std::shared_ptr<DefaultCloudApp> app = std::make_shared<DefaultCloudApp>();
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<RestAccountService> account;
    std::shared_ptr<HttpsCloudFunctions> functions;

    // The default store is new and empty, so such a Cloud starts with nobody signed in. Handing
    // the same store to two Clouds one after the other imitates two runs of the program.
    explicit Cloud(std::shared_ptr<SecretStore> store = std::make_shared<MemorySecretStore>(),
                   RestAccountService::Settings settings = {}, std::chrono::milliseconds callTimeout = 60s)
        : secrets(std::move(store)) {
        app->initializeDefault(demoCloudOptions());
        account = std::make_shared<RestAccountService>(app, secrets, settings);
        functions = std::make_shared<HttpsCloudFunctions>(app, account, callTimeout);
        // Once this returns, currentUser() already tells the outcome of reading the store, so
        // tests can check it at once. The test that needs the time before the restore ends builds
        // the app and the service by hand instead.
        await(account->waitUntilRestored());
    }
    ~Cloud() {
        // The service's own work (a renewal, a keychain job) must end before it goes.
        QElapsedTimer clock;
        clock.start();
        // The service finishes its work through events, so the loop has to process them and cannot
        // merely sleep. The 30 second limit keeps a stuck job from hanging the whole test run.
        while (account->isBusy() && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    Cloud(const Cloud &) = delete;
    Cloud &operator=(const Cloud &) = delete;
};

// Every state a listener was told, in order ("" for nobody).
struct StateLog {
    // Register it through std::ref: a listener stored by value would write into its own copy and
    // leave the test's list empty. The log has to outlive the context object it is registered
    // with.
    QStringList uids;
    void operator()(const std::optional<CloudUser> &user) { uids << (user ? user->uid : QString()); }
};

// Naming an Exception type narrows what counts as the expected failure; another type escapes and
// fails the test. A task that succeeds gives the marker text, which contains none of the messages
// the tests look for, so their contains() checks fail as they should.
template<typename Exception = std::exception, typename T>
QString failureOf(QCoro::Task<T> task) {
    try {
        await(std::move(task));
    } catch (const Exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no exception>");
}

} // namespace

// Qt Test calls initTestCase first and cleanupTestCase last, with the other slots in between in
// the order declared. The tests share the log capture and the list of seen secrets; apart from
// those, each builds its own app or Cloud and uses new accounts.
class TestCloudAccount : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> _log;
    QStringList _secretsSeen;

    // Remembers the tokens a store held, to prove later that no log line carries one.
    void noteSecrets(const MemorySecretStore &store) {
        // Reads the refresh token out of each stored JSON entry. Call it while the store still
        // holds the sign-in, since a sign-out removes the entry. An entry without a token adds an
        // empty string, which cleanupTestCase rejects.
        for (const QString &entry : store.entries)
            _secretsSeen << QJsonDocument::fromJson(entry.toUtf8()).object()[QStringLiteral("refreshToken")].toString();
    }

private slots:
    // A failed check in here makes Qt Test skip the test functions, so a missing demo cloud shows
    // up as one clear message instead of a row of timeouts.
    void initTestCase() {
        _log = std::make_unique<LogCapture>();
        // The tests need the demo cloud; without it they fail rather than pass quietly.
        for (quint16 port : {9099, 5001, 8080, 9290})
            QVERIFY2(answersOn(port), qPrintable(QStringLiteral("nothing answers on 127.0.0.1:%1: start the demo cloud with cloud/start").arg(port)));
        // Variables left over from the developer's shell would send the tests to other hosts, and
        // the expected URLs and store keys would no longer match.
        for (const char *name : {"FIREBASE_AUTH_EMULATOR_HOST", "FIRESTORE_EMULATOR_HOST", "KELVARO_FUNCTIONS_EMULATOR_HOST"})
            qunsetenv(name);
    }

    void cleanupTestCase() {
        for (const QString &secret : std::as_const(_secretsSeen)) {
            // An empty secret has to be caught first, because every string contains the empty
            // string and the check below would then blame the first log line it meets.
            QVERIFY(!secret.isEmpty());
            for (const QString &line : _log->lines())
                QVERIFY2(!line.contains(secret), qPrintable(QStringLiteral("a log line carries a refresh token: ") + line));
        }
    }

    // --- the default app -------------------------------------------------------------------

    void appReusedOnlyWithSameKeyAndBucket_data() {
        QTest::addColumn<QString>("apiKey");
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<bool>("reused");
        // The first app is set up with key-1 and bucket-1, and each row states what the second
        // call brings. An empty bucket counts as a different one, not as "not specified".
        QTest::newRow("same key and bucket, other ids") << "key-1" << "bucket-1" << true;
        QTest::newRow("other key") << "key-2" << "bucket-1" << false;
        QTest::newRow("other bucket") << "key-1" << "bucket-2" << false;
        QTest::newRow("no bucket") << "key-1" << "" << false;
    }
    void appReusedOnlyWithSameKeyAndBucket() {
        QFETCH(QString, apiKey);
        QFETCH(QString, bucket);
        QFETCH(bool, reused);
        DefaultCloudApp app;
        CloudOptions first = demoCloudOptions();
        first.apiKey = QStringLiteral("key-1");
        first.storageBucket = QStringLiteral("bucket-1");
        app.initializeDefault(first);

        CloudOptions second = demoCloudOptions();
        second.apiKey = apiKey;
        second.storageBucket = bucket;
        // App id and project id differ in every row. The reused row thus shows that they play no
        // part in the decision, and the final comparisons can tell which of the two option sets
        // the app kept.
        second.appId = QStringLiteral("another app id");
        second.projectId = QStringLiteral("demo-other");
        if (reused) {
            app.initializeDefault(second);
        } else {
            QVERIFY_THROWS_EXCEPTION(Error, app.initializeDefault(second));
        }
        // Either way the first app stays as it was.
        QCOMPARE(app.options().appId, first.appId);
        QCOMPARE(app.options().projectId, first.projectId);
    }

    void appRefusesUnusableOptions_data() {
        QTest::addColumn<QString>("projectId");
        QTest::addColumn<QString>("apiKey");
        QTest::addColumn<QByteArray>("accountEmulator");
        // One thing is wrong in each row. The last two concern the emulator variable, which has to
        // be a plain host and port: a path after the port, or no port at all, makes the setup
        // throw.
        QTest::newRow("no project") << "" << "key" << QByteArray();
        QTest::newRow("project id with a slash") << "demo-a/b" << "key" << QByteArray();
        QTest::newRow("cloud project without a key") << "kelvaro-prod" << "" << QByteArray();
        QTest::newRow("emulator host with a path") << "demo-kelvaro" << "" << QByteArray("127.0.0.1:9099/x");
        QTest::newRow("emulator host without a port") << "demo-kelvaro" << "" << QByteArray("127.0.0.1");
    }
    void appRefusesUnusableOptions() {
        QFETCH(QString, projectId);
        QFETCH(QString, apiKey);
        QFETCH(QByteArray, accountEmulator);
        ScopedEnvironment environment;
        // An empty column means that the variable stays unset, not that it is set to an empty
        // value.
        if (!accountEmulator.isEmpty())
            environment.set("FIREBASE_AUTH_EMULATOR_HOST", accountEmulator);
        DefaultCloudApp app;
        CloudOptions options = demoCloudOptions();
        options.projectId = projectId;
        options.apiKey = apiKey;
        QVERIFY_THROWS_EXCEPTION(Error, app.initializeDefault(options));
        // A refused setup must leave the app as if it had not been tried, so options() throws too
        // and does not hand out the rejected values.
        QVERIFY(!app.isInitialized());
        QVERIFY_THROWS_EXCEPTION(Error, app.options());
    }

    // The three addresses are built differently. The account emulator takes the real service's
    // host name as the first part of the path, while the functions emulator takes project and
    // region there. In the cloud, region and project join into the host name instead: us-central1
    // and kelvaro-prod give us-central1-kelvaro-prod.
    void endpoints_data() {
        QTest::addColumn<QString>("projectId");
        QTest::addColumn<QByteArray>("accountVariable");
        QTest::addColumn<QByteArray>("functionsVariable");
        QTest::addColumn<QString>("signIn");
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<QString>("callable");
        QTest::newRow("demo project, local emulators")
            << "demo-kelvaro" << QByteArray() << QByteArray()
            << "http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken?key=demo-kelvaro"
            << "http://127.0.0.1:9099/securetoken.googleapis.com/v1/token?key=demo-kelvaro"
            << "http://127.0.0.1:5001/demo-kelvaro/us-central1/confirmDownload";
        QTest::newRow("cloud project")
            << "kelvaro-prod" << QByteArray() << QByteArray()
            << "https://identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken?key=the-key"
            << "https://securetoken.googleapis.com/v1/token?key=the-key"
            << "https://us-central1-kelvaro-prod.cloudfunctions.net/confirmDownload";
        // The variables would send a real account's tokens to whatever host they name.
        QTest::newRow("cloud project: emulator variables ignored")
            << "kelvaro-prod" << QByteArray("10.1.1.1:19099") << QByteArray("localhost:15001")
            << "https://identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken?key=the-key"
            << "https://securetoken.googleapis.com/v1/token?key=the-key"
            << "https://us-central1-kelvaro-prod.cloudfunctions.net/confirmDownload";
        // The same two variables as in the row before, now obeyed. The demo- prefix of the project
        // id is what makes the difference.
        QTest::newRow("demo project pointed at other emulators")
            << "demo-kelvaro" << QByteArray("10.1.1.1:19099") << QByteArray("localhost:15001")
            << "http://10.1.1.1:19099/identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken?key=demo-kelvaro"
            << "http://10.1.1.1:19099/securetoken.googleapis.com/v1/token?key=demo-kelvaro"
            << "http://localhost:15001/demo-kelvaro/us-central1/confirmDownload";
    }
    void endpoints() {
        QFETCH(QString, projectId);
        QFETCH(QByteArray, accountVariable);
        QFETCH(QByteArray, functionsVariable);
        ScopedEnvironment environment;
        if (!accountVariable.isEmpty())
            environment.set("FIREBASE_AUTH_EMULATOR_HOST", accountVariable);
        if (!functionsVariable.isEmpty())
            environment.set("KELVARO_FUNCTIONS_EMULATOR_HOST", functionsVariable);
        DefaultCloudApp app;
        CloudOptions options = demoCloudOptions();
        options.projectId = projectId;
        // A cloud project without a key is refused, as appRefusesUnusableOptions shows, so it gets
        // one here. The demo rows keep what the demo options hold and expect the project id as the
        // key in the URL.
        if (!projectId.startsWith(QLatin1String("demo-")))
            options.apiKey = QStringLiteral("the-key");
        // Cleared so that the count below covers this one setup and not those of earlier tests.
        _log->clear();
        app.initializeDefault(options);
        // A set account variable has to be mentioned in the log whether it is obeyed or ignored:
        // the first two rows expect no such line, the last two expect one.
        QCOMPARE(_log->linesStartingWith(QStringLiteral("Cloud: project ")).size(), accountVariable.isEmpty() ? 0 : 1);
        QTEST(app.identityToolkitUrl(QStringLiteral("signInWithCustomToken")).toString(), "signIn");
        QTEST(app.secureTokenUrl().toString(), "refresh");
        QTEST(app.callableUrl(QStringLiteral("us-central1"), QStringLiteral("confirmDownload")).toString(), "callable");
    }

    // --- account ---------------------------------------------------------------------------

    void signInGivesTheTokensAccountWithItsProfile() {
        // E-mail addresses and phone numbers are unique in the emulator, which outlives a run.
        const QString uid = newUid(QStringLiteral("profile"));
        // bounded(10000000) gives 0 to 9999999, padded with zeros to seven digits, so 4211 becomes
        // +15550004211 and the number keeps its full length.
        const CloudUser expected{uid, uid + QStringLiteral("@demo-kelvaro.test"), QStringLiteral("Asha Surveyor"),
                                 QStringLiteral("+1555%1").arg(QRandomGenerator::global()->bounded(10000000), 7, 10, QLatin1Char('0'))};
        // The account has to exist with its profile before the sign-in. The token is made from the
        // uid alone, so name, e-mail and phone number must come from the account itself.
        const QByteArray refused = createAccount(expected);
        QVERIFY2(refused.isEmpty(), refused.constData());
        auto store = std::make_shared<MemorySecretStore>();
        Cloud cloud(store);
        QVERIFY(!cloud.account->currentUser());

        const CloudUser user = await(cloud.account->signInWithCustomToken(customToken(expected.uid)));
        QCOMPARE(user, expected);
        QCOMPARE(cloud.account->currentUser(), std::optional(expected));
        QVERIFY(!await(cloud.account->idToken()).isEmpty());
        // Kept in the keychain for the next run, under the project's name.
        // Named for the project and the account host: an emulator sign-in never replaces a real one.
        QCOMPARE(store->entries.keys(), QStringList{QStringLiteral("demo-kelvaro@127.0.0.1:9099/account")});
        noteSecrets(*store);
    }

    void signInKeptByAnEarlierVersionMovesToTheNewKey() {
        auto store = std::make_shared<MemorySecretStore>();
        const QString uid = newUid(QStringLiteral("legacy"));
        {
            // The inner scope ends the first run: ~Cloud waits for the service's work, so the
            // entry is in the store before the next statement moves it to the old key.
            Cloud earlier(store);
            await(earlier.account->signInWithCustomToken(customToken(uid)));
        }
        // Where versions before the host-named key kept it.
        store->entries.insert(QStringLiteral("demo-kelvaro/account"), store->entries.take(QStringLiteral("demo-kelvaro@127.0.0.1:9099/account")));

        Cloud cloud(store);
        await(cloud.account->waitUntilRestored());
        QCOMPARE(cloud.account->currentUser()->uid, uid);
        QVERIFY(!await(cloud.account->idToken()).isEmpty());
        // Retried, because moving the entry may still be going on after the restored user can be
        // seen. Comparing the whole key list also shows that the old key is gone and not just
        // copied.
        QTRY_COMPARE(store->entries.keys(), QStringList{QStringLiteral("demo-kelvaro@127.0.0.1:9099/account")});
    }

    void signInStateEvents() {
        Cloud cloud;
        const QString first = newUid(QStringLiteral("first"));
        const QString second = newUid(QStringLiteral("second"));
        StateLog early;
        // Held by pointer so that the test can destroy it halfway through. It is declared after
        // the log it serves, so even on an early return it is destroyed first and the listener
        // cannot write into a dead log.
        auto context = std::make_unique<QObject>();
        cloud.account->listenSignInState(context.get(), std::ref(early));
        QCOMPARE(early.uids, QStringList{QString()}); // the current state, at once

        await(cloud.account->signInWithCustomToken(customToken(first)));
        await(cloud.account->signInWithCustomToken(customToken(first))); // no change, no event
        StateLog late;
        QObject lateContext;
        // Registered while the first account is signed in, so its list starts with that uid and
        // not with the empty string that the early listener got.
        cloud.account->listenSignInState(&lateContext, std::ref(late));
        await(cloud.account->signInWithCustomToken(customToken(second)));
        await(cloud.account->signOut());
        // Signing out with nobody signed in is no change and must add no second empty entry.
        await(cloud.account->signOut());
        QCOMPARE(early.uids, (QStringList{QString(), first, second, QString()}));
        QCOMPARE(late.uids, (QStringList{first, second, QString()}));

        // A listener whose context is gone hears nothing more.
        context.reset();
        // The sign-in is a real change, which the late listener proves by hearing it. That the
        // early list still holds four entries is therefore due to its destroyed context and not to
        // a missing event.
        await(cloud.account->signInWithCustomToken(customToken(first)));
        QCOMPARE(early.uids.size(), 4);
        QCOMPARE(late.uids.last(), first);
    }

    void refusedSignInChangesNothing_data() {
        // Two rows expect the error code INVALID_CUSTOM_TOKEN, one for text that is no token and
        // one for a token made for another audience. The empty token has a message of its own.
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("error");
        QTest::newRow("not a token") << "garbage" << "INVALID_CUSTOM_TOKEN";
        QTest::newRow("another audience") << QString::fromLatin1(demoCustomToken(QStringLiteral("x"), QStringLiteral("https://example.com")))
                                          << "INVALID_CUSTOM_TOKEN";
        QTest::newRow("empty") << "" << "the token is empty";
    }
    void refusedSignInChangesNothing() {
        QFETCH(QString, token);
        QFETCH(QString, error);
        auto store = std::make_shared<MemorySecretStore>();
        Cloud cloud(store);
        const QString uid = newUid(QStringLiteral("kept"));
        await(cloud.account->signInWithCustomToken(customToken(uid)));
        // Counting writes also catches a store entry rewritten with the same content, which
        // comparing the entries would miss.
        const int writes = store->writes;
        QSignalSpy changes(cloud.account.get(), &AccountService::signInStateChanged);

        const QString failure = failureOf<Error>(cloud.account->signInWithCustomToken(token));
        QVERIFY2(failure.contains(error), qPrintable(failure));
        QCOMPARE(cloud.account->currentUser()->uid, uid);
        QCOMPARE(changes.size(), 0);
        QCOMPARE(store->writes, writes);
        noteSecrets(*store);
    }

    void idTokenIsRenewedOnRequest() {
        auto store = std::make_shared<MemorySecretStore>();
        Cloud cloud(store);
        // With nobody signed in the call gives an empty string and does not throw; callers have to
        // test for that.
        QCOMPARE(await(cloud.account->idToken()), QString()); // nobody signed in
        await(cloud.account->signInWithCustomToken(customToken(newUid(QStringLiteral("refresh")))));
        const QString issued = await(cloud.account->idToken());
        // Two calls in a row must return the same token, so a plain request does not fetch a new
        // one each time.
        QCOMPARE(await(cloud.account->idToken()), issued);
        // Tokens carry their issue time in seconds, so a renewal shows after a second.
        QTest::qWait(1100);
        const QString renewed = await(cloud.account->idToken(true));
        QVERIFY(renewed != issued);
        // The forced renewal also has to replace the token that later plain calls get.
        QCOMPARE(await(cloud.account->idToken()), renewed);
        noteSecrets(*store);
    }

    void idTokenIsRenewedBeforeExpiry() {
        // A lead of 3599 s on the emulator's one-hour tokens renews them a second after issue.
        RestAccountService::Settings settings;
        settings.refreshLead = 3599s;
        Cloud cloud(std::make_shared<MemorySecretStore>(), settings);
        await(cloud.account->signInWithCustomToken(customToken(newUid(QStringLiteral("renewal")))));
        const QString issued = await(cloud.account->idToken());
        QSignalSpy changes(cloud.account.get(), &AccountService::signInStateChanged);
        // Each retry asks for the token without forcing a renewal, so a different one can appear
        // only because the lead time was reached. The checks after it make sure that a renewal is
        // not reported as a change of the sign-in.
        QTRY_VERIFY_WITH_TIMEOUT(await(cloud.account->idToken()) != issued, 5000);
        QVERIFY(cloud.account->currentUser().has_value());
        QCOMPARE(changes.size(), 0);
    }

    void signInIsKeptAcrossRuns() {
        auto store = std::make_shared<MemorySecretStore>();
        const QString uid = newUid(QStringLiteral("kept"));
        {
            // Leaving the scope stands for ending the program; after it the sign-in exists only in
            // the shared store.
            Cloud firstRun(store);
            await(firstRun.account->signInWithCustomToken(customToken(uid)));
        }
        noteSecrets(*store);
        Cloud secondRun(store);
        QCOMPARE(secondRun.account->currentUser()->uid, uid); // known before any network answer
        QVERIFY(!await(secondRun.account->idToken()).isEmpty());
        await(secondRun.account->signOut());
        // Checked without retrying: when signOut() returns, the kept copy must already be gone.
        QVERIFY(store->entries.isEmpty());

        Cloud thirdRun(store);
        QVERIFY(!thirdRun.account->currentUser());
    }

    // A sign-out whose kept copy cannot be removed still ends the sign-in for good: the next
    // run does not sign in with that copy, and removes it once it can.
    void aSignOutThatCannotRemoveTheKeptCopyStillEndsIt() {
        auto store = std::make_shared<MemorySecretStore>();
        const QString uid = newUid(QStringLiteral("stuck"));
        {
            Cloud firstRun(store);
            await(firstRun.account->signInWithCustomToken(customToken(uid)));
            noteSecrets(*store);
            // Set after the sign-in was stored, so the sign-out meets a copy that it cannot
            // remove.
            store->unavailable = true;
            // Starts at the value the test rejects. If signOut() throws nothing, the empty message
            // and this flag both fail the checks below.
            bool willReturn = true;
            QString message;
            try {
                await(firstRun.account->signOut());
            } catch (const SignInNotForgotten &e) {
                willReturn = e.willReturn();
                message = e.message();
            }
            QVERIFY2(message.contains(QLatin1String("could not be removed")), qPrintable(message));
            // The copy is still in the store, as the entry count shows, yet the error has to
            // promise that it will not sign anyone in again.
            QVERIFY(!willReturn);
            QVERIFY(!firstRun.account->currentUser());
            QCOMPARE(store->entries.size(), 1);
        }
        store->unavailable = false;
        Cloud secondRun(store);
        // The store can be read again and still holds the old entry, so nobody being signed in
        // shows that the ended sign-in was remembered outside the store.
        QVERIFY(!secondRun.account->currentUser());
        QTRY_VERIFY(store->entries.isEmpty());
        // The note about the ended sign-in has to go along with the copy. The sign-in below uses
        // the same uid and must come back in the next run, which shows that nothing of the note
        // still applies.
        QVERIFY(!QSettings().contains(QStringLiteral("ended_sign_in")));

        // A new sign-in afterwards is kept and comes back as usual.
        await(secondRun.account->signInWithCustomToken(customToken(uid)));
        noteSecrets(*store);
        Cloud thirdRun(store);
        QCOMPARE(thirdRun.account->currentUser()->uid, uid);
        await(thirdRun.account->signOut());
    }

    // A sign-out while a custom-token sign-in is under way is the newer wish: the sign-in that
    // returns afterwards fails and leaves nobody signed in, in the keychain too.
    void signOutDuringSignInWins() {
        auto store = std::make_shared<MemorySecretStore>();
        Cloud cloud(store);
        // A QCoro task starts running when it is created, so the sign-in is already under way when
        // signOut() is called on the next line.
        QCoro::Task<CloudUser> signingIn = cloud.account->signInWithCustomToken(customToken(newUid(QStringLiteral("late"))));
        await(cloud.account->signOut());
        QVERIFY(failureOf(std::move(signingIn)).contains(QLatin1String("signed out meanwhile")));
        QVERIFY(!cloud.account->currentUser());
        // Gives a late answer time to arrive, so that a sign-in slipping through after the
        // sign-out would be seen.
        QTest::qWait(200);
        QVERIFY(!cloud.account->currentUser());
        QVERIFY(store->entries.isEmpty());
    }

    // A phone hands over its sign-in just as the program starts: the kept sign-in, read back
    // while the hand-over is under way, neither fails it nor replaces it.
    void aSignInUnderWayOutlivesTheRestore() {
        auto store = std::make_shared<MemorySecretStore>();
        const QString kept = newUid(QStringLiteral("kept"));
        const QString handed = newUid(QStringLiteral("handed"));
        {
            Cloud firstRun(store);
            await(firstRun.account->signInWithCustomToken(customToken(kept)));
        }
        noteSecrets(*store);
        store->delayMs = 1; // the keychain answers while the sign-in's requests are out
        // Built by hand because Cloud's constructor waits for the restore, and this test needs the
        // sign-in to start before the restore has finished.
        auto app = std::make_shared<DefaultCloudApp>();
        app->initializeDefault(demoCloudOptions());
        auto account = std::make_shared<RestAccountService>(app, store, RestAccountService::Settings{});
        const CloudUser user = await(account->signInWithCustomToken(customToken(handed)));
        QCOMPARE(user.uid, handed);
        // Only after the restore has ended can the check below tell that the kept account did not
        // replace the one handed over.
        await(account->waitUntilRestored());
        QCOMPARE(account->currentUser()->uid, handed);
        // Does the waiting that ~Cloud does elsewhere, since the service must not be destroyed
        // with work still going on.
        QTRY_VERIFY(!account->isBusy());
    }

    void refusedRefreshTokenEndsTheSignIn() {
        // What a revoked or expired sign-in looks like: the token service refuses its refresh token.
        auto store = std::make_shared<MemorySecretStore>();
        const QString uid = newUid(QStringLiteral("revoked"));
        // Written by hand in the form the service stores, with a uid and a refresh token, so the
        // restore accepts it and the refusal comes from the token service.
        store->entries.insert(QStringLiteral("demo-kelvaro@127.0.0.1:9099/account"),
                              QStringLiteral("{\"uid\":\"%1\",\"refreshToken\":\"no-longer-valid\"}").arg(uid));
        _log->clear();
        Cloud cloud(store);
        QCOMPARE(cloud.account->currentUser()->uid, uid);
        QSignalSpy changes(cloud.account.get(), &AccountService::signInStateChanged);

        // The kept sign-in is believed at first, and the refusal then ends it like a sign-out: one
        // state change, the entry removed and no ID token left to hand out.
        QTRY_VERIFY_WITH_TIMEOUT(!cloud.account->currentUser(), 10000);
        QCOMPARE(changes.size(), 1);
        QTRY_VERIFY(store->entries.isEmpty());
        const QStringList lines = _log->linesStartingWith(QStringLiteral("AccountService token refresh error: "));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(QLatin1String("INVALID_REFRESH_TOKEN")), qPrintable(lines[0]));
        // The log line has to name the server's reason without quoting the token that was sent.
        QVERIFY(!lines[0].contains(QLatin1String("no-longer-valid")));
        QCOMPARE(await(cloud.account->idToken()), QString());
    }

    void withoutKeychainTheSignInLastsForTheRun() {
        // No secret service on this bus address: the real keychain client must give up at once.
        ScopedEnvironment environment;
        // The path lies in the test's temporary home and has no bus socket, so the keychain client
        // cannot reach a desktop's real keychain.
        environment.set("DBUS_SESSION_BUS_ADDRESS", QStringLiteral("unix:path=%1/no-bus").arg(temporaryHome()).toLocal8Bit());
        _log->clear();
        QElapsedTimer clock;
        clock.start();
        Cloud cloud(std::make_shared<KeychainSecretStore>(QStringLiteral("Kelvaro Computer test"), 5s));
        const QString uid = newUid(QStringLiteral("session"));
        await(cloud.account->signInWithCustomToken(customToken(uid)));
        await(cloud.account->signOut());
        await(cloud.account->signInWithCustomToken(customToken(uid)));
        // The limit equals the timeout of a single keychain request, so waiting even once for the
        // full timeout would fail the test.
        QVERIFY2(clock.elapsed() < 5000, "the keychain was waited for");

        QCOMPARE(cloud.account->currentUser()->uid, uid);
        QVERIFY(!cloud.account->keepsSignInAcrossRuns());
        // Reading at the start, two sign-ins and a sign-out all meet the missing keychain, yet one
        // line is expected for the whole run.
        QCOMPARE(_log->linesStartingWith(QStringLiteral("AccountService: no keychain available")).size(), 1);

        // A keychain that refuses later, after a good start, is also reported once.
        auto store = std::make_shared<MemorySecretStore>();
        Cloud other(store);
        store->unavailable = true;
        await(other.account->signInWithCustomToken(customToken(uid)));
        // Must return without SignInNotForgotten, unlike in the test with the stuck copy: here the
        // store was unavailable before the sign-in, so it holds no copy that could come back.
        await(other.account->signOut());
        QVERIFY(!other.account->currentUser());
        // The log was not cleared in between, so two lines mean one from each service.
        QCOMPARE(_log->linesStartingWith(QStringLiteral("AccountService: no keychain available")).size(), 2);
    }

    // The program's own way: where no keychain answers, the sign-in goes to the private file,
    // and the next run signs in from it.
    void withoutKeychainTheSignInIsKeptInAPrivateFile() {
        ScopedEnvironment environment;
        environment.set("DBUS_SESSION_BUS_ADDRESS", QStringLiteral("unix:path=%1/no-bus").arg(temporaryHome()).toLocal8Bit());
        const QString file = temporaryHome() + QStringLiteral("/private/sign-in.json");
        // Makes new store objects for each run, so the second run can know the sign-in from the
        // file alone and not from something the first store remembered.
        const auto kept = [&file] {
            return std::make_shared<KeychainOrFileSecretStore>(
                std::make_shared<KeychainSecretStore>(QStringLiteral("Kelvaro Computer test"), 5s),
                std::make_shared<PrivateFileSecretStore>(file));
        };
        const QString uid = newUid(QStringLiteral("filed"));
        {
            Cloud first(kept());
            await(first.account->signInWithCustomToken(customToken(uid)));
            QVERIFY(first.account->keepsSignInAcrossRuns());
            QCOMPARE(first.account->signInKeeping(), (SignInKeeping{SignInKeeping::Place::PrivateFile, file}));
        }
        QVERIFY(QFile::exists(file));
        Cloud next(kept());
        QCOMPARE(next.account->currentUser()->uid, uid);
        QVERIFY(!await(next.account->idToken()).isEmpty());
        await(next.account->signOut());
        // A sign-out removes the file itself and does not leave an emptied one behind.
        QVERIFY(!QFile::exists(file));
    }

    // --- callable functions ----------------------------------------------------------------

    void callableHandsOutAWorkingAddressAndConfirms() {
        Cloud cloud;
        const QString uid = newUid(QStringLiteral("caller"));
        await(cloud.account->signInWithCustomToken(customToken(uid)));
        // Starts with the caller's uid, because objects under another account's name are refused.
        // The space in the file name checks that the address is encoded properly on its way there
        // and back.
        const QString key = uid + QStringLiteral("/survey-1/IMG 0001.jpg");
        // A UUID in braces has 38 characters, so this makes 38,000 bytes, new in each run. An
        // object left over from an earlier run could not match.
        const QByteArray content = QUuid::createUuid().toByteArray().repeated(1000);
        QVERIFY(QDir().mkpath(demoObjectsFolder() + QLatin1Char('/') + uid + QStringLiteral("/survey-1")));
        QFile object(demoObjectsFolder() + QLatin1Char('/') + key);
        QVERIFY(object.open(QIODevice::WriteOnly) && object.write(content) == content.size());
        // Closing writes out what is still buffered; before that the download could see a shorter
        // file.
        object.close();

        const QJsonValue result = await(cloud.functions->call(QStringLiteral("generateR2DownloadUrl"),
                                                              QJsonObject{{QStringLiteral("key"), key}}));
        const QUrl url(result[QStringLiteral("url")].toString());
        QVERIFY2(url.isValid() && url.host() == QLatin1String("127.0.0.1"), qPrintable(url.toString()));
        // Sent without the admin header: the address has to work by itself.
        const HttpResult download = http("GET", url, {}, false);
        QCOMPARE(download.status, 200);
        QCOMPARE(download.body, content);

        // An address whose time was moved on is refused like a stale one.
        QUrlQuery query(url);
        const qint64 expires = query.queryItemValue(QStringLiteral("expires")).toLongLong();
        // addQueryItem() adds a second item and does not replace the first, so the old time is
        // removed before the new one goes in. The rest of the query stays as it was issued.
        query.removeQueryItem(QStringLiteral("expires"));
        query.addQueryItem(QStringLiteral("expires"), QString::number(expires + 3600));
        QUrl tampered = url;
        tampered.setQuery(query);
        QCOMPARE(http("GET", tampered, {}, false).status, 403);

        // The last part of the path is the fileId passed to confirmDownload, and the uid is that
        // of the signed-in caller; this is how the call finds the record whose status it changes.
        const QString record = QStringLiteral("user_uploads/%1/files/media-1").arg(uid);
        const QByteArray refused = writeDocument(record, {{QStringLiteral("status"), QStringLiteral("uploaded")},
                                                          {QStringLiteral("s3Key"), key},
                                                          {QStringLiteral("fileName"), QStringLiteral("IMG 0001.jpg")}});
        QVERIFY2(refused.isEmpty(), refused.constData());
        await(cloud.functions->call(QStringLiteral("confirmDownload"),
                                    QJsonObject{{QStringLiteral("key"), key}, {QStringLiteral("fileId"), QStringLiteral("media-1")}}));
        QCOMPARE(documentString(record, QStringLiteral("status")), QStringLiteral("downloaded"));
    }

    void callableErrorsCarryStatusAndMessage_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("key"); // "%1" stands for the caller's uid
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("anonymous") << false << "generateR2DownloadUrl" << "%1/a.jpg" << "unauthenticated" << "Sign in";
        QTest::newRow("another account's object") << true << "generateR2DownloadUrl" << "someone-else/a.jpg"
                                                  << "permission-denied" << "another account";
        // The key does begin with the caller's uid, so looking at the start alone would let it
        // through. The refusal has to be for its form, hence invalid-argument and not
        // permission-denied.
        QTest::newRow("key climbing out") << true << "generateR2DownloadUrl" << "%1/../x" << "invalid-argument"
                                          << "key must be";
        QTest::newRow("no record to confirm") << true << "confirmDownload" << "%1/a.jpg" << "not-found" << "No upload record";
        // Shares the status not-found with the row above, but there the function itself answered
        // with a message. Here no function ran, so the detail names the HTTP status.
        QTest::newRow("no such function") << true << "generateUrl" << "%1/a.jpg" << "not-found" << "HTTP 404";
    }
    void callableErrorsCarryStatusAndMessage() {
        QFETCH(bool, signedIn);
        QFETCH(QString, function);
        QFETCH(QString, key);
        QFETCH(QString, status);
        QFETCH(QString, message);
        Cloud cloud;
        const QString uid = newUid(QStringLiteral("errors"));
        if (signedIn)
            await(cloud.account->signInWithCustomToken(customToken(uid)));
        // arg() prints a warning when the text has no placeholder, so the row with the fixed key
        // skips it.
        const QJsonObject data{{QStringLiteral("key"), key.contains(QLatin1String("%1")) ? key.arg(uid) : key},
                               {QStringLiteral("fileId"), QStringLiteral("missing")}};
        try {
            await(cloud.functions->call(function, data));
            QFAIL("the call succeeded");
        } catch (const CloudFunctionError &e) {
            QCOMPARE(e.function(), function);
            QCOMPARE(e.status(), status);
            QVERIFY2(e.detail().contains(message), qPrintable(e.detail()));
            QVERIFY2(e.message().contains(status), qPrintable(e.message()));
        }
    }

    // --- servers that fail -----------------------------------------------------------------

    void unreachableServerIsAClearError() {
        // Listening briefly and closing again yields a port that was free a moment ago, so
        // connecting to it is refused at once and does not run into a timeout.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const QByteArray host = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort()).toLatin1();
        closed.close();
        ScopedEnvironment environment;
        environment.set("FIREBASE_AUTH_EMULATOR_HOST", host);
        environment.set("KELVARO_FUNCTIONS_EMULATOR_HOST", host);
        // Setting up works without any server, because the store is empty and there is no sign-in
        // to renew.
        Cloud cloud;

        const QString signIn = failureOf<Error>(cloud.account->signInWithCustomToken(customToken(QStringLiteral("nobody"))));
        // The message has to name both the step that failed and the cause given by the network
        // layer.
        QVERIFY2(signIn.startsWith(QLatin1String("Custom token sign-in: ")) && signIn.contains(QLatin1String("refused")),
                 qPrintable(signIn));
        QVERIFY(!cloud.account->currentUser());
        try {
            await(cloud.functions->call(QStringLiteral("confirmDownload"), QJsonObject{}));
            QFAIL("the call succeeded");
        } catch (const CloudFunctionError &e) {
            QCOMPARE(e.status(), QStringLiteral("unavailable"));
        }
    }

    // Each row serves the same bytes to the sign-in and to the function call, and lists what each
    // of them must report.
    void badAnswersAreClearErrors_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("hangUp");
        QTest::addColumn<QString>("signInError");
        QTest::addColumn<QString>("callStatus");
        const QByteArray html = "<html>busy</html>";
        QTest::newRow("not JSON") << httpAnswer(200, html) << false << "is not a JSON object" << "internal";
        QTest::newRow("JSON array") << httpAnswer(200, "[1,2]") << false << "is not a JSON object" << "internal";
        // Announces 400 bytes, sends 15 and hangs up. This has to count as a failed connection,
        // not as an answer with bad JSON.
        QTest::newRow("broken off") << httpAnswer(200, "{\"idToken\":\"abc", 400) << true << "Custom token sign-in: "
                                    << "unavailable";
        QTest::newRow("fields missing") << httpAnswer(200, "{\"kind\":\"x\"}") << false << "lacks idToken" << "internal";
        // The same page as in the first row, but the HTTP status now decides: under 200 it is
        // reported as internal, under 503 as unavailable.
        QTest::newRow("server error page") << httpAnswer(503, html) << false << "(HTTP 503) is not a JSON object"
                                           << "unavailable";
        // With an empty answer the peer stays silent, so both clients have to give up by
        // themselves.
        QTest::newRow("no answer in time") << QByteArray() << false << "no answer within" << "deadline-exceeded";
    }
    void badAnswersAreClearErrors() {
        QFETCH(QByteArray, answer);
        QFETCH(bool, hangUp);
        QFETCH(QString, signInError);
        QFETCH(QString, callStatus);
        CannedServer server(answer, hangUp);
        ScopedEnvironment environment;
        environment.set("FIREBASE_AUTH_EMULATOR_HOST", server.host().toLatin1());
        environment.set("KELVARO_FUNCTIONS_EMULATOR_HOST", server.host().toLatin1());
        RestAccountService::Settings settings;
        // Short limits for both clients, since the silent row waits them out in full, once for the
        // sign-in and once for the call.
        settings.timeout = 500ms;
        Cloud cloud(std::make_shared<MemorySecretStore>(), settings, 500ms);

        const QString signIn = failureOf<Error>(cloud.account->signInWithCustomToken(customToken(QStringLiteral("nobody"))));
        QVERIFY2(signIn.contains(signInError), qPrintable(signIn));
        QVERIFY(!cloud.account->currentUser());
        try {
            await(cloud.functions->call(QStringLiteral("generateR2DownloadUrl"), QJsonObject{}));
            QFAIL("the call succeeded");
        } catch (const CloudFunctionError &e) {
            // Shows the error's full message on failure, which says more than the two differing
            // status words would.
            QVERIFY2(e.status() == callStatus, qPrintable(e.message()));
        }
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so the generated moc
// code has to be included below, after the class is complete.
KELVARO_TEST_MAIN(TestCloudAccount)
#include "tst_cloud_account.moc"
