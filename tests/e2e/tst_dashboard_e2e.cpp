// The real program on a desktop of the test's own, read and driven through the
// accessibility tree as a screen reader does: the dashboard after a LAN token hand-over, a
// survey from the phone, the tabs, the sign-out back to the pairing screen, and another
// account paired by the QR code's session that uploads as itself.
#include "test_main.h"
#include "admin_documents.h"
#include "demo_cloud.h"
#include "desktop_session.h"
#include "program_under_test.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

using namespace kelvaro::test;

namespace {

const QString app = QStringLiteral("Kelvaro Computer");

// Runs curl against the program's LAN port; the answer's body, then its status code on a line.
QByteArray curl(const QStringList &arguments) {
    QProcess curl;
    curl.start(QStringLiteral("curl"), QStringList{"-s", "--max-time", "20", "-w", "\n%{http_code}"} + arguments);
    curl.waitForFinished(30000);
    return curl.readAllStandardOutput();
}

// The start of an upload as `uid`.
QJsonObject uploadProbe(const QString &uid) {
    return {{"uid", uid}, {"fileName", "probe.jpg"}, {"totalChunks", 1}, {"totalBytes", 1}};
}

QByteArray post(const QString &path, const QJsonObject &body) {
    QProcess curl;
    curl.start(QStringLiteral("curl"), {"-s", "--max-time", "20", "-X", "POST", "-H", "Content-Type: application/json",
                                        "--data-binary", QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)),
                                        "http://127.0.0.1:3511" + path});
    curl.waitForFinished(30000);
    return curl.readAllStandardOutput();
}

} // namespace

class TestDashboardEndToEnd : public QObject {
    Q_OBJECT

    DesktopSession desktop;
    ProgramUnderTest program;

    // "role: name" of the showing nodes of the tree with one of `states` set, in tree order.
    QStringList withState(const QStringList &states, const QString &role = {}) const {
        QStringList found;
        for (const QJsonValue &value : desktop.tree(app)) {
            const QJsonObject node = value.toObject();
            const bool set = std::any_of(states.begin(), states.end(), [&](const QString &s) { return node.value(s).toBool(); });
            if (node.value("showing").toBool() && set && (role.isEmpty() || node.value("role").toString() == role))
                found << node.value("role").toString() + ": " + node.value("name").toString();
        }
        return found;
    }
    // The open tab: selected, or checked as Qt reports a tab button.
    QString openTab() const { return withState({"selected", "checked"}, "page tab").value(0); }
    // The focused control: the innermost of the focused nodes (the frames around it count too).
    QString focused() const {
        const QStringList chain = withState({"focused"});
        return chain.isEmpty() ? QString() : chain.last();
    }
    // The text of the showing editable node named `name`.
    QString textOf(const QString &name) const {
        for (const QJsonValue &value : desktop.tree(app)) {
            const QJsonObject node = value.toObject();
            if (node.value("showing").toBool() && node.value("name").toString() == name && node.contains("text"))
                return node.value("text").toString();
        }
        return QStringLiteral("<none>");
    }

    // Waits until the window shows all of `names` ("role: name"); the last reading on failure.
    bool shows(const QStringList &names, QStringList *seen, int timeoutMs = 20000) {
        QElapsedTimer clock;
        clock.start();
        do {
            *seen = desktop.shownNames(app);
            if (std::all_of(names.begin(), names.end(), [&](const QString &n) { return seen->contains(n); }))
                return true;
            QTest::qWait(300);
        } while (clock.elapsed() < timeoutMs);
        *seen << QStringLiteral("--- the program's log:") << QString::fromUtf8(program.output());
        // The whole reading, beside the test's own output (QtTest cuts long messages).
        QFile dump(QCoreApplication::applicationDirPath() + QStringLiteral("/dashboard-e2e-failure.txt"));
        if (dump.open(QIODevice::WriteOnly))
            dump.write(seen->join(u'\n').toUtf8());
        qWarning().noquote() << "The whole reading is in" << QFileInfo(dump).absoluteFilePath();
        return false;
    }

private slots:
    // A laptop's screen: at a scale factor of 2 it is 640 x 400 logical pixels.
    void initTestCase() { QVERIFY2(desktop.start(true, QStringLiteral("1280x800")), qPrintable(desktop.error())); }
    void cleanupTestCase() {
        program.stop();
        desktop.stop();
    }

    void theDashboardThroughTheAccessibilityTree() {
        const QString uid = QStringLiteral("a11y-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        const QString email = QStringLiteral("asha@example.com");
        QVERIFY(ProgramUnderTest::writeSettings("paired_uid=" + uid.toUtf8() + "\npaired_email=" + email.toUtf8() + "\n",
                                                QDir::homePath() + "/Survey Media"));
        // No update on offer: the banner would be one more stop for the keyboard.
        QCOMPARE(adminDeleteDocument("config/app_downloads"), QString());
        program.setEnvironment(desktop.environment());
        QVERIFY2(program.start(QStringLiteral(KELVARO_BINARY)), program.output().constData());

        // The phone on the same network hands over the account's sign-in.
        const QByteArray answer =
            post("/auth/token", {{"token", QString::fromLatin1(demoCustomToken(uid))}, {"uid", uid}, {"email", email}});
        QVERIFY2(answer.contains("\"success\":true"), answer.constData());
        // A survey made on the phone a moment later: the live list shows it.
        QCOMPARE(adminSetDocument("visits/" + uid + "-v1", {{"userId", restString(uid)},
                                                            {"vehicleNumber", restString("mh12 ab")},
                                                            {"ownerName", restString("Ravi")},
                                                            {"photoCount", restInteger(4)},
                                                            {"videoCount", restInteger(1)},
                                                            {"createdAt", QJsonObject{{"timestampValue", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}}}}),
                 QString());

        QStringList seen;
        QVERIFY2(shows({"label: Kelvaro", "label: Online", "label: " + email, "page tab: सर्वे (Surveys)",
                        "page tab: लाइव सिंक", "page tab: सेटिंग्स", "page tab: सुझाव व सहायता",
                        "text: गाड़ी नंबर या नाम से खोजें...", "list item: MH12 AB Ravi", "label: 4 फोटो",
                        "label: 1 वीडियो", "label: कुल: 5", "push button: फ़ोल्डर खोलें (Open Folder)"},
                       &seen, 60000),
                 qPrintable(seen.join('\n')));

        // Typing in the search box filters the list.
        QVERIFY(desktop.type(app, "text", "गाड़ी नंबर या नाम से खोजें...", "zz-nothing"));
        QVERIFY2(shows({"label: कोई सर्वे नहीं मिला"}, &seen), qPrintable(seen.join('\n')));
        QVERIFY(desktop.act(app, "push button", "Clear search", "press"));
        QVERIFY2(shows({"list item: MH12 AB Ravi"}, &seen), qPrintable(seen.join('\n')));

        // The keyboard: Ctrl+2 opens the live tab; Ctrl+1 brings the surveys back with the focus
        // in the search box. From the tab bar Tab goes into the page, not along the tabs.
        QVERIFY(desktop.focusWindow(program.process().processId(), app));
        QVERIFY(desktop.keys({"ctrl+2"}));
        QVERIFY2(QTest::qWaitFor([&] { return openTab() == QStringLiteral("page tab: लाइव सिंक"); }, 5000),
                 QJsonDocument(desktop.tree(app)).toJson().constData());
        QVERIFY(desktop.keys({"ctrl+1"}));
        QTRY_COMPARE_WITH_TIMEOUT(openTab(), QStringLiteral("page tab: सर्वे (Surveys)"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("text: गाड़ी नंबर या नाम से खोजें..."), 5000);
        QVERIFY(desktop.keys({"shift+Tab"}));
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("page tab: सर्वे (Surveys)"), 5000);
        QVERIFY(desktop.keys({"Tab"}));
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("text: गाड़ी नंबर या नाम से खोजें..."), 5000);
        QCOMPARE(openTab(), QStringLiteral("page tab: सर्वे (Surveys)"));

        // Esc empties the search.
        QVERIFY(desktop.type(app, "text", "गाड़ी नंबर या नाम से खोजें...", "zz"));
        QVERIFY2(shows({"label: कोई सर्वे नहीं मिला"}, &seen), qPrintable(seen.join('\n')));
        QVERIFY(desktop.keys({"Escape"}));
        QVERIFY2(shows({"list item: MH12 AB Ravi"}, &seen), qPrintable(seen.join('\n')));
        QCOMPARE(textOf("गाड़ी नंबर या नाम से खोजें..."), QString());

        // Ctrl+Shift+Tab and Ctrl+Tab go along the tabs from anywhere, round the ends.
        const QString feedbackTab = QStringLiteral("page tab: सुझाव व सहायता");
        QVERIFY(desktop.keys({"ctrl+shift+Tab"}));
        QTRY_COMPARE_WITH_TIMEOUT(openTab(), feedbackTab, 5000);
        QVERIFY(desktop.keys({"ctrl+shift+Tab"}));
        QTRY_COMPARE_WITH_TIMEOUT(openTab(), QStringLiteral("page tab: सेटिंग्स"), 5000);
        QVERIFY(desktop.keys({"ctrl+Tab"}));
        QTRY_COMPARE_WITH_TIMEOUT(openTab(), feedbackTab, 5000);

        // In the message box Ctrl+Tab still changes the tab and types nothing.
        const QString box = QStringLiteral("सुझाव या फीचर का विवरण (Suggestion Details): *");
        QVERIFY(desktop.type(app, "text", box, "Kuch sujhav"));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(box), QStringLiteral("Kuch sujhav"), 5000);
        QVERIFY(desktop.keys({"ctrl+Tab"}));
        QTRY_COMPARE_WITH_TIMEOUT(openTab(), QStringLiteral("page tab: सर्वे (Surveys)"), 5000);
        QVERIFY(desktop.keys({"ctrl+4"}));
        QTRY_COMPARE_WITH_TIMEOUT(openTab(), feedbackTab, 5000);
        QCOMPARE(textOf(box), QStringLiteral("Kuch sujhav"));
        // Tab leaves the box forward, typing nothing, and reaches the send button.
        QVERIFY(desktop.type(app, "text", box, "Kuch sujhav"));
        QVERIFY(desktop.keys({"Tab"}));
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("push button: + जोड़ें (+ Add)"), 5000);
        QCOMPARE(textOf(box), QStringLiteral("Kuch sujhav"));
        QVERIFY(desktop.keys({"Tab"}));
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("push button: सुझाव भेजें (Submit Suggestion)"), 5000);
        // Return on the focused button sends; the thank-you answers Return with its button.
        QVERIFY(desktop.keys({"Return"}));
        QVERIFY2(shows({"label: बहुत-बहुत धन्यवाद!", "push button: ठीक है (Done)"}, &seen), qPrintable(seen.join('\n')));
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("push button: ठीक है (Done)"), 5000);
        QVERIFY(desktop.keys({"Return"}));
        QTRY_VERIFY_WITH_TIMEOUT(!desktop.shownNames(app).contains(QStringLiteral("label: बहुत-बहुत धन्यवाद!")), 5000);
        QCOMPARE(textOf(box), QString());

        // Another tab, chosen as a screen reader does.
        QVERIFY(desktop.act(app, "page tab", "लाइव सिंक"));
        QVERIFY2(shows({"label: मीडिया की प्रतीक्षा में (फ़ाइलें प्राप्त करने के लिए तैयार)", "label: रेडी (Online)",
                        "label: फ़ाइलें प्राप्त करने के लिए तैयार"},
                       &seen),
                 qPrintable(seen.join('\n')));
        QVERIFY(desktop.act(app, "page tab", "सेटिंग्स"));
        QVERIFY2(shows({"label: Autostart at Startup", "label: Media Storage Location", "push button: Root Folder",
                        "push button: Change", "label: " + email, "push button: Disconnect & Sign Out"},
                       &seen),
                 qPrintable(seen.join('\n')));

        // The way out ends on the pairing screen, and the LAN server answers for nobody.
        QVERIFY(desktop.act(app, "push button", "Disconnect & Sign Out", "press"));
        QVERIFY2(shows({"label: Scan this QR code with your mobile app to pair", "push button: Regenerate QR Code"}, &seen),
                 qPrintable(seen.join('\n')));
        QVERIFY2(curl({"http://127.0.0.1:3511/ping"}).startsWith("{\"status\":\"online\",\"uid\":\"\"}"),
                 curl({"http://127.0.0.1:3511/ping"}).constData());
        QVERIFY(post("/upload/init", uploadProbe(uid)).contains("paired UID mismatch"));

        // Another account pairs by the QR code's session, and uploads as it; the first one no longer can.
        const QString second = uid + QStringLiteral("-2");
        QProcess phone;
        phone.start(QStringLiteral(KELVARO_PHONE), {"pair", "--uid", second, "--email", "ravi@example.com", "--timeout", "60"});
        QVERIFY(phone.waitForFinished(90000));
        QVERIFY2(phone.exitCode() == 0, phone.readAllStandardError().constData());
        QVERIFY2(shows({"label: ravi@example.com", "push button: Disconnect & Sign Out"}, &seen), qPrintable(seen.join('\n')));
        QVERIFY(curl({"http://127.0.0.1:3511/ping"}).contains(second.toUtf8()));
        QVERIFY(post("/upload/init", uploadProbe(uid)).contains("paired UID mismatch"));
        const QByteArray init = post("/upload/init", uploadProbe(second));
        const QString uploadId = QJsonDocument::fromJson(init).object().value("uploadId").toString();
        QVERIFY2(!uploadId.isEmpty(), init.constData());
        const QByteArray piece = curl({"-X", "PUT", "-H", "Content-Type: application/octet-stream", "--data-binary", "x",
                                       "http://127.0.0.1:3511/upload/" + uploadId + "/0"});
        QVERIFY2(piece.endsWith("\n200"), piece.constData());
        const QByteArray complete = post("/upload/" + uploadId + "/complete", {{"uid", second}});
        QVERIFY2(complete.contains("\"success\":true"), complete.constData());
        const QByteArray log = program.output();
        QVERIFY2(!log.contains("TrayService initialize error"), log.constData());
        QVERIFY2(!log.contains("QML error"), log.constData());
        QCOMPARE(program.process().state(), QProcess::Running);
        QCOMPARE(adminDeleteDocument("visits/" + uid + "-v1"), QString());
    }
    // A survey's card tells whether all of it is here: one file by the LAN, one waiting in the
    // cloud until its object is there, then fetched by the catch-up.
    void aSurveyIsAllOnThePcOnceTheCatchUpFetchesTheRest() {
        program.stop();
        const QString uid = QStringLiteral("done-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        const QString survey = uid + QStringLiteral("-v");
        QVERIFY(ProgramUnderTest::writeSettings("paired_uid=" + uid.toUtf8() + "\n", QDir::homePath() + "/Done Media"));
        program.setEnvironment(desktop.environment());
        QVERIFY2(program.start(QStringLiteral(KELVARO_BINARY)), program.output().constData());
        const QByteArray answer = post("/auth/token", {{"token", QString::fromLatin1(demoCustomToken(uid))}, {"uid", uid}});
        QVERIFY2(answer.contains("\"success\":true"), answer.constData());
        QCOMPARE(adminSetDocument("visits/" + survey, {{"userId", restString(uid)},
                                                       {"vehicleNumber", restString("ka01 cd")},
                                                       {"ownerName", restString("Meena")},
                                                       {"photoCount", restInteger(2)},
                                                       {"totalMediaCount", restInteger(2)},
                                                       {"createdAt", QJsonObject{{"timestampValue", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}}}}),
                 QString());

        // The first photo by the LAN.
        const QByteArray init = post("/upload/init", {{"uid", uid}, {"fileName", "IMG_1.jpg"}, {"totalChunks", 1}, {"totalBytes", 1},
                                                      {"surveyId", survey}, {"vehicleNumber", "ka01 cd"}, {"ownerName", "Meena"}});
        const QString uploadId = QJsonDocument::fromJson(init).object().value("uploadId").toString();
        QVERIFY2(!uploadId.isEmpty(), init.constData());
        const QByteArray piece = curl({"-X", "PUT", "-H", "Content-Type: application/octet-stream", "--data-binary", "x",
                                       "http://127.0.0.1:3511/upload/" + uploadId + "/0"});
        QVERIFY2(piece.endsWith("\n200"), piece.constData());
        QVERIFY(post("/upload/" + uploadId + "/complete", {{"uid", uid}}).contains("\"success\":true"));
        // The second one the phone left in the cloud; its object is not in the storage yet.
        const QString objectKey = uid + QStringLiteral("/v/IMG_2.jpg");
        QCOMPARE(adminSetDocument("user_uploads/" + uid + "/files/m2",
                                  {{"status", restString("uploaded")}, {"s3Key", restString(objectKey)},
                                   {"fileName", restString("IMG_2.jpg")}, {"surveyId", restString(survey)}}),
                 QString());

        QStringList seen;
        QVERIFY2(shows({"list item: KA01 CD Meena", "label: 1 / 2 PC पर · 1 क्लाउड में (in the cloud)"}, &seen, 60000),
                 qPrintable(seen.join('\n')));
        const QString object = demoObjectsFolder() + u'/' + objectKey;
        QVERIFY(QDir().mkpath(QFileInfo(object).path()));
        QFile objectFile(object);
        QVERIFY(objectFile.open(QIODevice::WriteOnly) && objectFile.write("second photo") == 12);
        objectFile.close();
        // It came by the other road, into the folder the record names.
        QVERIFY2(shows({"label: सब PC पर (All on PC) · 2 फ़ोल्डर"}, &seen, 30000), qPrintable(seen.join('\n')));

        // From the keyboard: Tab from the search reaches "Incomplete", Return ticks it, and the
        // survey that is all here leaves the list; Space unticks it.
        QVERIFY(desktop.focusWindow(program.process().processId(), app));
        QVERIFY(desktop.keys({"ctrl+1"}));
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("text: गाड़ी नंबर या नाम से खोजें..."), 5000);
        QVERIFY(desktop.keys({"Tab"}));
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("check box: अधूरे (Incomplete)"), 5000);
        QVERIFY(desktop.keys({"Return"}));
        QVERIFY2(shows({"label: कोई अधूरा सर्वे नहीं (No incomplete surveys)"}, &seen), qPrintable(seen.join('\n')));
        QVERIFY(withState({"checked"}, "check box").contains(QStringLiteral("check box: अधूरे (Incomplete)")));
        QVERIFY(desktop.keys({"space"}));
        QVERIFY2(shows({"list item: KA01 CD Meena"}, &seen), qPrintable(seen.join('\n')));
        QCOMPARE(adminDeleteDocument("visits/" + survey), QString());
        program.stop();
    }

    // At a scale factor of 2 the laptop's screen is 640 x 400 logical pixels: the window opens
    // inside it, as wide as it asks and as tall as the screen, not above its top edge.
    void opensInsideTheScreenAtScaleTwo() {
        program.stop();
        QVERIFY(ProgramUnderTest::writeSettings("paired_uid=uid-scale\n", QDir::homePath() + "/Scale Media"));
        QProcessEnvironment env = desktop.environment();
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
        program.setEnvironment(env);
        QVERIFY2(program.start(QStringLiteral(KELVARO_BINARY)), program.output().constData());
        QRect window;
        QVERIFY2(QTest::qWaitFor([&] { return (window = desktop.windowGeometry(program.process().processId(), app)).isValid(); },
                                 15000),
                 program.output().constData());
        // No window manager runs here: the program's own placement is what shows.
        const QRect screen(0, 0, 1280, 800);
        QVERIFY2(screen.contains(window), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(window.x()).arg(window.y())
                                                         .arg(window.width()).arg(window.height())));
        QCOMPARE(window.size(), QSize(840, 800));
        QStringList seen;
        QVERIFY2(shows({"label: Kelvaro", "page tab: सर्वे (Surveys)"}, &seen), qPrintable(seen.join('\n')));
        program.stop();
        program.setEnvironment(desktop.environment());
    }

    // "Exit Kelvaro" while a piece arrives: the program ends with 0, and a piece the phone
    // saw acknowledged is whole on disk after the restart.
    void exitFromTheTrayWhileAPieceArrives() {
        program.stop();
        const QString mediaRoot = QDir::homePath() + "/Exit Media";
        QVERIFY(ProgramUnderTest::writeSettings("paired_uid=uid-exit\n", mediaRoot));
        program.setEnvironment(desktop.environment());
        QVERIFY2(program.start(QStringLiteral(KELVARO_BINARY)), program.output().constData());

        const QString source = QDir::tempPath() + "/IMG_EXIT.jpg";
        const qsizetype size = 3 << 20;
        QVERIFY(kelvaro::test::writePatternFile(source, size));
        const QByteArray init = post("/upload/init", {{"uid", "uid-exit"}, {"fileName", "IMG_EXIT.jpg"}, {"totalChunks", 1},
                                                      {"totalBytes", size}, {"surveyId", "s-exit"},
                                                      {"vehicleNumber", "MH12"}, {"ownerName", "Asha"}});
        const QString uploadId = QJsonDocument::fromJson(init).object().value("uploadId").toString();
        QVERIFY2(!uploadId.isEmpty(), init.constData());

        // The piece trickles in at 1 MiB/s, so the exit lands in the middle of it.
        QProcess piece;
        piece.start(QStringLiteral("curl"), {"-s", "--max-time", "30", "--limit-rate", "1M", "-o", "/dev/null", "-w",
                                             "%{http_code}", "-X", "PUT", "-H", "Content-Type: application/octet-stream",
                                             "--data-binary", "@" + source, "http://127.0.0.1:3511/upload/" + uploadId + "/0"});
        QVERIFY(piece.waitForStarted());
        QTest::qWait(1200);
        QVERIFY2(desktop.clickTrayIcon(program.process().processId(), 3), qPrintable(desktop.error()));
        // From no highlighted entry, Up wraps to the last one: "Exit Kelvaro".
        QVERIFY(desktop.keys({"Up", "Return"}));
        QVERIFY2(program.process().waitForFinished(15000), program.output().constData());
        QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process().exitCode(), 0);
        QVERIFY(piece.waitForFinished(30000));
        const bool acknowledged = piece.readAllStandardOutput() == "200";

        // Restarted, the upload resumes from what was recorded and ends as the same file.
        QVERIFY2(program.start(QStringLiteral(KELVARO_BINARY)), program.output().constData());
        const QByteArray status = curl({"http://127.0.0.1:3511/upload/" + uploadId + "/status"});
        const qint64 lastChunk = QJsonDocument::fromJson(status.left(status.lastIndexOf('\n'))).object().value("lastChunk").toInteger(-2);
        if (acknowledged)
            QCOMPARE(lastChunk, 0);
        else
            QVERIFY2(lastChunk == -1 || lastChunk == 0, status.constData());
        if (lastChunk == -1) {
            const QByteArray resent = curl({"-X", "PUT", "-H", "Content-Type: application/octet-stream", "--data-binary",
                                            "@" + source, "http://127.0.0.1:3511/upload/" + uploadId + "/0"});
            QVERIFY2(resent.endsWith("\n200"), resent.constData());
        }
        const QByteArray complete = post("/upload/" + uploadId + "/complete", {{"uid", "uid-exit"}});
        QVERIFY2(complete.contains("\"success\":true"), complete.constData());
        QDirIterator found(mediaRoot, {"IMG_EXIT.jpg"}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY2(found.hasNext(), "the finished upload is not below the media root");
        QCOMPARE(fileSha256(found.next()), fileSha256(source));
    }
};

KELVARO_TEST_MAIN(TestDashboardEndToEnd)
#include "tst_dashboard_e2e.moc"
