// The Surveys tab against the demo cloud: the live query, the cards, the search, the
// "on this PC" mark and the error states.
#include "test_main.h"
#include "await.h"
#include "dashboard_fixture.h"

#include "screens/dashboard/dashboard_screen.h"
#include "screens/pairing_screen.h"

#include <QDir>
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

} // namespace

// Tests write surveys as the phone would, open the dashboard at index 0 and poll until the live
// query has delivered them. Surveys are usually written before opening; those written later test
// the live updates.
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
        // Makes the C library read the changed TZ value; setting the variable alone may not affect
        // conversions that already use the old zone.
        tzset();
    }
    void init() { f = std::make_unique<DashboardFixture>(); }
    void cleanup() {
        // The exchange leaves the list empty for the next test while the loop works on the old
        // paths. Deleting comes before the reset because it goes through the fixture.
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

    void onThisPcFollowsTheSurveysFolder() {
        survey(f->uid + "-pc", {{"vehicleNumber", "mh12 ab"}, {"ownerName", "Ravi"}, {"createdAt", at("2026-01-01T00:00:00Z")}});
        auto *dashboard = f->open(0);
        auto *tab = dashboard->surveys();
        QTRY_COMPARE_WITH_TIMEOUT(tab->surveys()->count(), 1, 10000);
        // The directory arrives after opening. Without this wait the path below could start at the
        // file system's root, and the next step deletes that folder with its contents.
        QTRY_VERIFY(!dashboard->mediaDirectory().isEmpty());
        const QString folder = dashboard->mediaDirectory() + "/MH12 AB - Ravi";
        // A folder left by an earlier run would make the mark true from the start. The model is
        // then told to look at the disk again.
        QDir(folder).removeRecursively();
        tab->surveys()->refreshOnPc();
        QVERIFY(!cell(tab, 0, SurveyListModel::OnPcRole).toBool());
        // The open-folder button creates it, opens it, and the card shows it is on the PC.
        tab->openFolder(0);
        // Opening is not awaited, so both the opener's list and the mark on the card are polled.
        // The folder's name joins the plate in capitals and the owner with " - ".
        QTRY_COMPARE(f->opener->opened, QStringList{folder});
        QVERIFY(QDir(folder).exists());
        QTRY_VERIFY(cell(tab, 0, SurveyListModel::OnPcRole).toBool());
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
