// The Surveys tab against the demo cloud: the live query, the cards, the search, what of each
// survey is on this PC (the media index and the records waiting in the cloud) and the error
// states.
#include "test_main.h"
#include "await.h"
#include "dashboard_fixture.h"

#include "screens/dashboard/dashboard_screen.h"
#include "screens/pairing_screen.h"
#include "services/media_index.h"
#include "services/storage_settings_service.h"
#include "services/sync_service.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::platform;
using namespace kelvaro::test;

namespace {

// The trailing Z in the text makes the moment UTC, whatever the local time zone is.
Timestamp at(const QString &utc) { return Timestamp::fromDateTime(QDateTime::fromString(utc, Qt::ISODate)); }

// Reads the plates through the model in row order, so a comparison covers the search filter, the
// sorting and the displayed form together.
QStringList plates(SurveysTabState *tab) {
    QStringList shown;
    auto *model = tab->surveys();
    for (int row = 0; row < model->rowCount(); ++row)
        shown << model->data(model->index(row), SurveyListModel::VehicleNumberRole).toString();
    return shown;
}

QVariant cell(SurveysTabState *tab, int row, SurveyListModel::Role role) {
    return tab->surveys()->data(tab->surveys()->index(row), role);
}

// The card's status words, as the screen reader reads them.
QString statusOf(SurveysTabState *tab, int row = 0) { return cell(tab, row, SurveyListModel::PcSummaryRole).toString(); }

} // namespace

class TestSurveysTab : public QObject {
    Q_OBJECT

    std::unique_ptr<DashboardFixture> f;
    // Document paths written by the current test, kept so that cleanup can delete them from the
    // cloud, which outlives a fixture.
    QStringList written;

    // A survey of the fixture's account, as the phone records it.
    void survey(const QString &id, FieldMap fields) {
        fields.emplace(QStringLiteral("userId"), f->uid);
        f->phoneWrites(QStringLiteral("visits/") + id, fields);
        written << QStringLiteral("visits/") + id;
    }

    // Returns null if no results arrive within ten seconds. QVERIFY cannot be used here because it
    // returns without a value, so callers check the pointer. They also poll for the rows they
    // expect, as the Results state alone does not tell how many there are.
    SurveysTabState *openSurveys() {
        auto *dashboard = f->open(0);
        auto *tab = dashboard->surveys();
        if (!QTest::qWaitFor([&] { return tab->viewState() == SurveysTabState::Results; }, 10000))
            return nullptr;
        return tab;
    }

private slots:
    void initTestCase() {
        // Dates are shown in local time; this suite's local time is UTC.
        qputenv("TZ", "UTC");
        tzset();
    }
    void init() {
        QDir(StorageSettingsService::defaultMediaDirectory()).removeRecursively();
        f = std::make_unique<DashboardFixture>();
    }
    void cleanup() {
        for (const QString &path : std::exchange(written, {}))
            f->phoneDeletes(path);
        f.reset();
    }

    void cardsShowEachSurveyNewestFirst() {
        const QString a = f->uid + "-a", b = f->uid + "-b", c = f->uid + "-c";
        // No total is stored, so the card has to add 3 photos and 1 video to show 4. The plate is
        // expected in capitals and the owner without outer spaces.
        survey(a, {{"vehicleNumber", "mh12 ab 1234"}, {"ownerName", "  Asha Rao "}, {"photoCount", 3},
                   {"videoCount", 1}, {"createdAt", at("2026-03-05T14:07:00Z")}});
        // The stored total of 9 must win over the sum 2 + 2 = 4. There is no plate field at all,
        // which shows as "N/A", unlike the empty plate of the next survey.
        survey(b, {{"ownerName", "Ravi"}, {"photoCount", 2}, {"videoCount", 2}, {"totalMediaCount", 9},
                   {"createdAt", at("2026-03-06T09:00:00Z")}});
        survey(c, {{"vehicleNumber", ""}, {"createdAt", "not a time"}}); // no date, empty plate
        SurveysTabState *tab = openSurveys();
        QVERIFY(tab);
        QTRY_COMPARE_WITH_TIMEOUT(plates(tab).size(), 3, 5000);
        // Ordered by createdAt, newest first; a record whose date is not a timestamp sorts apart.
        const QStringList order = plates(tab);
        // Only the two dated surveys are compared, 6 March before 5 March. Rows are then looked up
        // by their plate text, because the place of the undated one is not fixed.
        QVERIFY(order.indexOf("N/A") < order.indexOf("MH12 AB 1234"));
        const int row = order.indexOf("MH12 AB 1234");
        QCOMPARE(cell(tab, row, SurveyListModel::OwnerNameRole).toString(), QStringLiteral("Asha Rao"));
        // 14:07 UTC appears as 02:07 PM only because initTestCase set the local zone to UTC.
        QCOMPARE(cell(tab, row, SurveyListModel::DateTextRole).toString(), QStringLiteral("05 Mar 2026, 02:07 PM"));
        QCOMPARE(cell(tab, row, SurveyListModel::PhotoTextRole).toString(), QStringLiteral("3 फोटो"));
        QCOMPARE(cell(tab, row, SurveyListModel::VideoTextRole).toString(), QStringLiteral("1 वीडियो"));
        QCOMPARE(cell(tab, row, SurveyListModel::TotalTextRole).toString(), QStringLiteral("कुल: 4"));
        const int ravi = order.indexOf("N/A");
        QCOMPARE(cell(tab, ravi, SurveyListModel::TotalTextRole).toString(), QStringLiteral("कुल: 9"));
        QCOMPARE(cell(tab, ravi, SurveyListModel::DateTextRole).toString(), QStringLiteral("06 Mar 2026, 09:00 AM"));
        // Matches a plate that is exactly empty, not one that merely contains an empty text.
        const int blank = order.indexOf("");
        QVERIFY(blank >= 0);
        QCOMPARE(cell(tab, blank, SurveyListModel::DateTextRole).toString(), QString());
        QCOMPARE(cell(tab, blank, SurveyListModel::TotalTextRole).toString(), QStringLiteral("कुल: 0"));
        // Neither plate nor owner: the card names the survey; a plate or an owner is enough.
        QCOMPARE(cell(tab, blank, SurveyListModel::SurveyLineRole).toString(), QStringLiteral("Survey ID: ") + c);
        QCOMPARE(cell(tab, ravi, SurveyListModel::SurveyLineRole).toString(), QString());
        QCOMPARE(cell(tab, row, SurveyListModel::SurveyLineRole).toString(), QString());

        // Live: a survey started on the phone appears without any action here.
        survey(f->uid + "-d", {{"vehicleNumber", "KA01"}, {"createdAt", at("2026-04-01T00:00:00Z")}});
        QTRY_VERIFY_WITH_TIMEOUT(plates(tab).contains(QStringLiteral("KA01")), 5000);
        // Newest of the dated ones (a date that is not a timestamp sorts apart, by type).
        QVERIFY(plates(tab).indexOf("KA01") < plates(tab).indexOf("N/A"));
    }

    // The expected lists are in card order, newest first: MH12CD5678, KA 01 X, MH12 AB. So typing
    // "a" gives KA 01 X before MH12 AB, and leaves out MH12CD5678, which has no "a" and no owner.
    void searchFiltersByPlateOrOwner_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("lower case finds upper case") << "mh12 a" << QStringList{"MH12 AB"};
        QTest::newRow("spaces around are trimmed") << "  ka 01  " << QStringList{"KA 01 X"};
        // Found inside "Asha Sharma", so a match need not start the name.
        QTest::newRow("middle of an owner's name") << "shar" << QStringList{"KA 01 X"};
        QTest::newRow("plate or owner") << "a" << QStringList{"KA 01 X", "MH12 AB"};
        // The phone sends plates with and without spaces.
        QTest::newRow("spaces typed, none stored") << "MH 12" << QStringList{"MH12CD5678", "MH12 AB"};
        QTest::newRow("spaces stored, none typed") << "ka01x" << QStringList{"KA 01 X"};
        // Spaces are ignored for plates only: "ashasharma" does not find "Asha Sharma".
        QTest::newRow("owner names keep their spaces") << "ashasharma" << QStringList{};
        QTest::newRow("nothing") << "zzz" << QStringList{};
        QTest::newRow("empty shows all") << "" << QStringList{"MH12CD5678", "KA 01 X", "MH12 AB"};
    }
    void searchFiltersByPlateOrOwner() {
        QFETCH(QString, typed);
        QFETCH(QStringList, shown);
        survey(f->uid + "-s1", {{"vehicleNumber", "MH12 AB"}, {"ownerName", "Ravi"}, {"createdAt", at("2026-01-01T00:00:00Z")}});
        survey(f->uid + "-s2", {{"vehicleNumber", "ka 01 x"}, {"ownerName", "Asha Sharma"}, {"createdAt", at("2026-01-02T00:00:00Z")}});
        survey(f->uid + "-s3", {{"vehicleNumber", "MH12CD5678"}, {"createdAt", at("2026-01-03T00:00:00Z")}});
        SurveysTabState *tab = openSurveys();
        QVERIFY(tab);
        QTRY_COMPARE_WITH_TIMEOUT(plates(tab).size(), 3, 5000);
        // Connected after the three rows have loaded, so that only a reset caused by the search
        // would count.
        QSignalSpy resets(tab->surveys(), &QAbstractItemModel::modelReset);
        tab->setSearchText(typed);
        // Compared without polling: the filter has to be applied before setSearchText returns.
        QCOMPARE(plates(tab), shown);
        QCOMPARE(resets.size(), 0); // applied as row changes
        // A search without matches has its own wording, different from that of an account without
        // surveys. Clearing it must bring back all three rows and empty the text.
        if (shown.isEmpty()) {
            QCOMPARE(tab->emptyTitle(), QStringLiteral("कोई सर्वे नहीं मिला"));
            QCOMPARE(tab->emptyText(), QStringLiteral("कृपया गाड़ी नंबर या नाम दोबारा जांचें"));
            tab->clearSearch();
            QCOMPARE(plates(tab).size(), 3);
            QCOMPARE(tab->searchText(), QString());
        }
    }

    void anAccountWithoutSurveys() {
        SurveysTabState *tab = openSurveys();
        QVERIFY(tab);
        // No surveys is a normal result, not an error: the tab reaches Results with zero rows and
        // invites the user to start one.
        QCOMPARE(tab->surveys()->count(), 0);
        QCOMPARE(tab->emptyTitle(), QStringLiteral("अभी तक कोई सर्वे नहीं है"));
        QCOMPARE(tab->emptyText(), QStringLiteral("मोबाइल ऐप से नया सर्वे शुरू करें, वो यहाँ तुरंत दिखाई देगा।"));
    }

    void onlyTheNewestHundred() {
        // Writes CAR 000 to CAR 100, each one second newer than the one before. That is one more
        // than the limit, so the oldest, CAR 000, has to fall out. The padding to three digits
        // gives every plate the same length.
        for (int i = 0; i < 101; ++i)
            survey(QStringLiteral("%1-n%2").arg(f->uid).arg(i, 3, 10, QChar(u'0')),
                   {{"vehicleNumber", QStringLiteral("CAR %1").arg(i, 3, 10, QChar(u'0'))},
                    {"createdAt", Timestamp::fromMSecsSinceEpoch(1'700'000'000'000 + i * 1000)}});
        SurveysTabState *tab = openSurveys();
        QVERIFY(tab);
        QTRY_COMPARE_WITH_TIMEOUT(tab->surveys()->count(), 100, 10000);
        QCOMPARE(plates(tab).first(), QStringLiteral("CAR 100"));
        // The search works within the hundred loaded surveys and must not bring the older one
        // back.
        tab->setSearchText("car 000"); // the 101st newest
        QCOMPARE(tab->surveys()->count(), 0);
    }

    void anEmptyFolderIsNotOnThisPc() {
        survey(f->uid + "-pc", {{"vehicleNumber", "mh12 ab"}, {"ownerName", "Ravi"}, {"photoCount", 1}, {"createdAt", at("2026-01-01T00:00:00Z")}});
        auto *dashboard = f->open(0);
        auto *tab = dashboard->surveys();
        QTRY_COMPARE_WITH_TIMEOUT(tab->surveys()->count(), 1, 10000);
        QTRY_VERIFY(!dashboard->mediaDirectory().isEmpty());
        const QString folder = dashboard->mediaDirectory() + "/MH12 AB - Ravi";
        QDir(folder).removeRecursively();
        // Nothing filed yet: the open-folder button makes the survey's folder and opens it, and
        // the card still says nothing about this PC.
        tab->openFolder(0);
        QTRY_COMPARE(f->opener->opened, QStringList{folder});
        QVERIFY(QDir(folder).exists());
        QTest::qWait(200);
        QCOMPARE(cell(tab, 0, SurveyListModel::OnPcRole).toInt(), int(SurveyCardData::OnPc::Nothing));
        QCOMPARE(cell(tab, 0, SurveyListModel::PcTextRole).toString(), QString());
    }

    // What the card says against the files filed, the records waiting in the cloud and the
    // survey's own count; the stronger border and the "Incomplete" filter follow it.
    void cardStates_data() {
        QTest::addColumn<int>("total");
        QTest::addColumn<QStringList>("files"); // "folder/name"
        QTest::addColumn<int>("inCloud");
        QTest::addColumn<int>("onPc");
        QTest::addColumn<QString>("status");
        const int nothing = int(SurveyCardData::OnPc::Nothing), some = int(SurveyCardData::OnPc::Some),
                  all = int(SurveyCardData::OnPc::All);
        QTest::newRow("all here") << 2 << QStringList{"KA01 - Ravi/1.jpg", "KA01 - Ravi/2.jpg"} << 0 << all
                                  << "सब PC पर (All on PC)";
        QTest::newRow("some here, some in the cloud") << 3 << QStringList{"KA01 - Ravi/1.jpg"} << 1 << some
                                                      << "1 / 3 PC पर · 1 क्लाउड में (in the cloud)";
        QTest::newRow("some here, the rest only on the phone") << 3 << QStringList{"KA01 - Ravi/1.jpg"} << 0 << some
                                                               << "1 / 3 PC पर";
        QTest::newRow("all counted here, one still coming") << 1 << QStringList{"KA01 - Ravi/1.jpg"} << 1 << some
                                                            << "1 / 1 PC पर · 1 क्लाउड में (in the cloud)";
        QTest::newRow("none here, one in the cloud") << 2 << QStringList{} << 1 << some
                                                     << "0 / 2 PC पर · 1 क्लाउड में (in the cloud)";
        QTest::newRow("none") << 2 << QStringList{} << 0 << nothing << "";
        QTest::newRow("more files than the count") << 1 << QStringList{"KA01 - Ravi/1.jpg", "KA01 - Ravi/2.jpg"} << 0
                                                   << all << "सब PC पर (All on PC)";
        QTest::newRow("across two folders") << 2 << QStringList{"KA01 - Ravi/1.jpg", "survey-x/2.jpg"} << 0 << all
                                            << "सब PC पर (All on PC) · 2 फ़ोल्डर";
        QTest::newRow("a count of 0 is never all") << 0 << QStringList{"KA01 - Ravi/1.jpg"} << 0 << some << "1 / 0 PC पर";
    }
    void cardStates() {
        QFETCH(int, total);
        QFETCH(QStringList, files);
        QFETCH(int, inCloud);
        QFETCH(int, onPc);
        QFETCH(QString, status);
        const QString id = f->uid + "-st";
        survey(id, {{"vehicleNumber", "KA01"}, {"ownerName", "Ravi"}, {"photoCount", total}, {"createdAt", at("2026-01-01T00:00:00Z")}});
        const QString root = StorageSettingsService::defaultMediaDirectory();
        for (const QString &path : files)
            fileInIndex(root, path.section(u'/', 0, 0), path.section(u'/', 1), id);
        // Waiting records whose objects are not in the cloud's storage: they stay waiting.
        for (int i = 0; i < inCloud; ++i) {
            const QString record = QStringLiteral("user_uploads/%1/files/w%2").arg(f->uid).arg(i);
            f->phoneWrites(record, {{"status", "uploaded"}, {"s3Key", f->uid + "/missing/" + QString::number(i)},
                                    {"fileName", QStringLiteral("w%1.jpg").arg(i)}, {"surveyId", id}});
            written << record;
        }
        SurveysTabState *tab = openSurveys();
        QVERIFY(tab);
        QTRY_COMPARE_WITH_TIMEOUT(tab->surveys()->count(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(tab), status, 15000);
        QCOMPARE(cell(tab, 0, SurveyListModel::OnPcRole).toInt(), onPc);

        // "अधूरे (Incomplete)" lists only the surveys not all here, with the search.
        tab->setIncompleteOnly(true);
        QCOMPARE(tab->surveys()->count(), onPc == int(SurveyCardData::OnPc::All) ? 0 : 1);
        if (tab->surveys()->count() == 0)
            QCOMPARE(tab->emptyTitle(), QStringLiteral("कोई अधूरा सर्वे नहीं (No incomplete surveys)"));
        tab->setSearchText("zz");
        QCOMPARE(tab->surveys()->count(), 0);
        QCOMPARE(tab->emptyTitle(), QStringLiteral("कोई सर्वे नहीं मिला"));
        tab->clearSearch();
        tab->setIncompleteOnly(false);
        QCOMPARE(tab->surveys()->count(), 1);

        // Open Folder opens the folder that holds most of the survey's files.
        tab->openFolder(0);
        const QString expected = root + (files.isEmpty() ? "/KA01 - Ravi" : u'/' + files.first().section(u'/', 0, 0));
        QTRY_COMPARE(f->opener->opened, QStringList{expected});
    }

    // A file deleted by hand stops counting within seconds while its card is shown; two visits
    // of one vehicle and owner share a folder and each counts only its own files.
    void theCardFollowsTheDisk() {
        const QString first = f->uid + "-v1", second = f->uid + "-v2";
        for (const QString &id : {first, second})
            survey(id, {{"vehicleNumber", "MH12"}, {"ownerName", "Asha"}, {"photoCount", 2},
                        {"createdAt", at(id == first ? "2026-01-01T00:00:00Z" : "2026-01-02T00:00:00Z")}});
        const QString root = StorageSettingsService::defaultMediaDirectory();
        fileInIndex(root, "MH12 - Asha", "a.jpg", first);
        fileInIndex(root, "MH12 - Asha", "b.jpg", first);
        fileInIndex(root, "MH12 - Asha", "c.jpg", second);
        // A file no row names in the shared folder cannot be given to either visit.
        QFile loose(root + "/MH12 - Asha/d.jpg");
        QVERIFY(loose.open(QIODevice::WriteOnly));
        loose.close();
        SurveysTabState *tab = openSurveys();
        QVERIFY(tab);
        QTRY_COMPARE_WITH_TIMEOUT(tab->surveys()->count(), 2, 5000);
        const int one = cell(tab, 0, SurveyListModel::SurveyIdRole).toString() == first ? 0 : 1;
        const QString unmatched = QStringLiteral(" · 1 फ़ाइल किसी सर्वे से नहीं जुड़ी (not matched to a survey)");
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(tab, one), QStringLiteral("सब PC पर (All on PC)") + unmatched, 5000);
        QCOMPARE(statusOf(tab, 1 - one), QStringLiteral("1 / 2 PC पर") + unmatched);

        QVERIFY(QFile::remove(root + "/MH12 - Asha/b.jpg"));
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(tab, one), QStringLiteral("1 / 2 PC पर") + unmatched, 5000);
        QCOMPARE(statusOf(tab, 1 - one), QStringLiteral("1 / 2 PC पर") + unmatched);
    }

    void refusedQueryShowsTheSignInHintAndReopens() {
        survey(f->uid + "-r", {{"vehicleNumber", "R1"}, {"createdAt", at("2026-01-01T00:00:00Z")}});
        // Done after the survey is written and before the dashboard opens, so the very first query
        // is refused. The stored pairing stays, which is why the tab still has an account to ask
        // for.
        await(f->cloud->account->signOut()); // paired, but no sign-in: the rules refuse
        auto *dashboard = f->open(0);
        auto *tab = dashboard->surveys();
        QTRY_COMPARE_WITH_TIMEOUT(tab->viewState(), SurveysTabState::Failed, 10000);
        QVERIFY2(tab->isPermissionError(), qPrintable(tab->errorText()));
        // Retry opens the query anew; signed in again, it answers.
        QSignalSpy states(tab, &SurveysTabState::viewStateChanged);
        tab->retry();
        // Loading has to be set before retry returns. Seeing it first proves that the Failed state
        // awaited next is a new answer and not the old one.
        QCOMPARE(tab->viewState(), SurveysTabState::Loading);
        QTRY_COMPARE_WITH_TIMEOUT(tab->viewState(), SurveysTabState::Failed, 10000);
        // The phone hands over the sign-in: the query is asked again without a Retry.
        await(f->cloud->account->signInWithCustomToken(QString::fromLatin1(demoCustomToken(f->uid))));
        QTRY_COMPARE_WITH_TIMEOUT(tab->viewState(), SurveysTabState::Results, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tab->surveys()->count(), 1, 5000);
        // Retry goes through Loading also when results are already shown.
        tab->retry();
        QCOMPARE(tab->viewState(), SurveysTabState::Loading);
        QTRY_COMPARE_WITH_TIMEOUT(tab->viewState(), SurveysTabState::Results, 10000);
        // Re-Pair (here without a sign-in, as when the hint shows): the pairing screen, the
        // stored pairing untouched.
        await(f->cloud->account->signOut());
        // A copy taken before re-pairing, so the comparison below is with the earlier values.
        const auto stored = f->preferences->values;
        tab->rePair();
        QVERIFY(f->onPairingScreen());
        QCOMPARE(f->preferences->values.value("paired_uid"), stored.value("paired_uid"));
        QCOMPARE(f->preferences->values.value("paired_email"), stored.value("paired_email"));
    }

    void withoutAnAccountNoQuery() {
        await(f->cloud->account->signOut());
        // Both the sign-in and the stored id are removed. With the id left in place the tab would
        // still open a query, as the refused one above shows.
        f->preferences->values.remove("paired_uid");
        auto *dashboard = f->open(0);
        // Checked right after opening, without polling: no query is started, so there is no answer
        // to wait for.
        QCOMPARE(dashboard->surveys()->viewState(), SurveysTabState::NoAccount);
    }
};

KELVARO_TEST_MAIN(TestSurveysTab)
#include "tst_surveys_tab.moc"
