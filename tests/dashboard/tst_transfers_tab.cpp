// The live sync tab: the live card's three states, the active and recent cards, "Load More",
// and opening a saved file, over the real transfer tracker.
#include "test_main.h"
#include "await.h"
#include "dashboard_fixture.h"
#include "log_capture.h"

#include "screens/dashboard/dashboard_screen.h"
#include "services/storage_settings_service.h"
#include "services/transfer_manager.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::platform;
using namespace kelvaro::test;

namespace {

// Reads one role of a row as the string the view would show. A role without a value turns into an
// empty string, so a missing text shows up as a failed compare, not a crash.
QString text(TransferListModel *model, int row, TransferListModel::Role role) {
    return model->data(model->index(row), role).toString();
}

// Makes the parent folders first, because QFile::open does not create them. One byte of content is
// enough, since the tests look at paths and never at what the file holds.
void writeFile(const QString &path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("x");
}

} // namespace

class TestTransfersTab : public QObject {
    Q_OBJECT

    std::unique_ptr<DashboardFixture> f;
    // The tracker is one instance for the whole process, while the fixture is rebuilt for each
    // test. The checks on row 0 and on exact counts hold only if the tracker has no transfers left
    // from the test before.
    TransferManager &tracker() { return TransferManager::instance(); }

    // Opens the second tab and waits for one repaint interval plus 50 ms, so that the first
    // readings already include whatever the tracker held before the tab was opened.
    TransfersTabState *openTransfers() {
        auto *tab = f->open(1)->transfers();
        QTest::qWait(TransfersTabState::repaintIntervalMs + 50);
        return tab;
    }
    // Tracker changes reach the tab through a throttled repaint. Call this between changing the
    // tracker and reading the tab, or the compare may see the previous state.
    void settle() { QTest::qWait(TransfersTabState::repaintIntervalMs + 50); }

private slots:
    // QtTest runs init() and cleanup() around each test function and each data row, also after a
    // failed check, so a row of loadMoreInStepsOfTen gets its own fixture.
    void init() { f = std::make_unique<DashboardFixture>(); }
    void cleanup() { f.reset(); }

    void notConnectedAndNothingYet() {
        // Both the sign-in and the stored pairing are removed before the tab is opened, so the tab
        // finds neither when it works out its state.
        await(f->cloud->account->signOut());
        f->preferences->values.remove("paired_uid");
        TransfersTabState *tab = openTransfers();
        QCOMPARE(tab->liveState(), TransfersTabState::Disconnected);
        QCOMPARE(tab->liveTitle(), QStringLiteral("कंप्यूटर कनेक्ट नहीं है (Disconnected)"));
        QCOMPARE(tab->liveSubtitle(), QStringLiteral("मीडिया प्राप्त करने के लिए मोबाइल ऐप से QR कोड स्कैन करें।"));
        QVERIFY(tab->isEmpty());
    }

    void liveCardAndActiveCards() {
        TransfersTabState *tab = openTransfers();
        QTRY_COMPARE(tab->liveState(), TransfersTabState::Ready);
        QCOMPARE(tab->liveSubtitle(), QStringLiteral("मोबाइल से फोटो/वीडियो आते ही यहाँ अपने आप सेव हो जाएंगे।"));

        // A cloud download of unknown size: no badge; the card shows 0.0% and 0.0 MB.
        tracker().startTransfer("cloud.jpg", "c1", "cloud", QStringLiteral("MH12 AB - Ravi"), 0);
        settle();
        QCOMPARE(tab->liveState(), TransfersTabState::Receiving);
        QCOMPARE(tab->liveTitle(), QStringLiteral("फ़ाइल प्राप्त हो रही है: cloud.jpg"));
        QCOMPARE(tab->liveBadge(), QString());
        QCOMPARE(tab->liveSubtitle(), QStringLiteral("क्लाउड सिंक"));
        QCOMPARE(text(tab->active(), 0, TransferListModel::PercentTextRole), QStringLiteral("0.0%"));
        QCOMPARE(text(tab->active(), 0, TransferListModel::SizeTextRole), QStringLiteral("0.0 / 0.0 MB"));
        // Nothing in yet: no speed to speak of, and not "Finishing..." either.
        QCOMPARE(text(tab->active(), 0, TransferListModel::RateTextRole), QStringLiteral("0.0 MB/s"));

        // A second one: the several-files line; the badge is all bytes in of all announced, the
        // speed is the sum, both roads are named, and the vehicle only when common to both.
        tracker().startTransfer("lan.mp4", "u2", "direct", QStringLiteral("s2"), 10'000'000, QStringLiteral("MH12 AB"));
        tracker().setTransferredBytes("c1", 2 * 1048576, 1048576);
        TransferItemPtr first = tracker().currentActive().first();
        first->speedBytesPerSecond = 0.05 * 1048576; // exactly 0.05 MB/s
        tracker().addBytes(4'000'000, "u2");
        TransferItemPtr second = tracker().currentActive().last();
        second->speedBytesPerSecond = 2'000'000;
        settle();
        QCOMPARE(tab->liveTitle(), QStringLiteral("फ़ाइलें प्राप्त हो रही हैं (2 फ़ाइलें सक्रिय)..."));
        QCOMPARE(tab->liveBadge(), QStringLiteral("42%"));
        QCOMPARE(tab->liveSubtitle(), QStringLiteral("2.0 MB/s • डायरेक्ट वाई-फ़ाई (LAN) • क्लाउड सिंक"));
        QCOMPARE(text(tab->active(), 0, TransferListModel::RateTextRole).left(8), QStringLiteral("0.1 MB/s"));
        QCOMPARE(tab->activeHeading(), QStringLiteral("सक्रिय ट्रांसफर / Active Transfers (2)"));
        QCOMPARE(text(tab->active(), 1, TransferListModel::PercentTextRole), QStringLiteral("40.0%"));
        QCOMPARE(text(tab->active(), 1, TransferListModel::SizeTextRole), QStringLiteral("3.8 / 9.5 MB"));
        QCOMPARE(text(tab->active(), 1, TransferListModel::RateTextRole), QStringLiteral("1.9 MB/s • ~3s left"));

        // Speed above 0.05 MB/s shows, with the source and the vehicle number.
        tracker().completeTransfer("c1", "/nowhere/cloud.jpg");
        settle();
        QCOMPARE(tab->liveSubtitle(), QStringLiteral("1.9 MB/s • डायरेक्ट वाई-फ़ाई (LAN) • MH12 AB"));
        QCOMPARE(tab->liveBadge(), QStringLiteral("40%"));

        // The newest recent transfer failed: the ready card still names it.
        tracker().failTransfer("u2", "disk full");
        settle();
        QCOMPARE(tab->liveState(), TransfersTabState::Ready);
        QCOMPARE(tab->liveSubtitle(), QStringLiteral("पिछली फ़ाइल: lan.mp4 • तैयार"));
        QVERIFY(tab->recent()->data(tab->recent()->index(0), TransferListModel::FailedRole).toBool());
        QCOMPARE(text(tab->recent(), 0, TransferListModel::SubtitleTextRole), QStringLiteral("9.5 MB • Direct • MH12 AB"));
        // A cloud download names its survey folder, so files of the same name tell apart.
        QCOMPARE(text(tab->recent(), 1, TransferListModel::SubtitleTextRole), QStringLiteral("2.0 MB • Cloud • MH12 AB - Ravi"));
    }

    // Two files, one of them stalled (a clock of the test's own): the live card counts both
    // and says one is paused, the busy sign stands still only when nothing moves, after a
    // resume the speed and time left come from the resume on, and the badge never says 100%
    // while a byte is outstanding.
    void twoTransfersOnePaused() {
        TransfersTabState *tab = openTransfers();
        QDateTime now = QDateTime::currentDateTime();
        tracker().setClock([&now] { return now; });
        tracker().startTransfer("small.jpg", "u1", "direct", QStringLiteral("s1"), 10 * 1048576, QStringLiteral("MH12 AB"));
        tracker().startTransfer("big.mp4", "u2", "direct", QStringLiteral("s1"), 40 * 1048576, QStringLiteral("MH12 AB"));
        now = now.addSecs(1);
        tracker().addBytes(3 * 1048576, "u1");
        tracker().addBytes(20 * 1048576, "u2");
        tracker().refresh();
        settle();
        QVERIFY(tab->isLiveBusy());
        QCOMPARE(tab->liveSubtitle(), QStringLiteral("23.0 MB/s • डायरेक्ट वाई-फ़ाई (LAN) • MH12 AB"));
        QCOMPARE(tab->liveBadge(), QStringLiteral("46%"));

        // The first goes on to its last byte but one; the second has stalled.
        for (int second = 1; second <= 11; ++second) {
            now = now.addSecs(1);
            tracker().addBytes(second < 11 ? 700000 : 7 * 1048576 - 10 * 700000 - 1, "u1");
            tracker().refresh();
        }
        settle();
        const QString paused = QString::fromUtf8(TransferListModel::pausedText);
        QVERIFY(!tab->active()->data(tab->active()->index(0), TransferListModel::PausedRole).toBool());
        QVERIFY(tab->active()->data(tab->active()->index(1), TransferListModel::PausedRole).toBool());
        QCOMPARE(text(tab->active(), 1, TransferListModel::RateTextRole), paused);
        QCOMPARE(tab->liveBadge(), QStringLiteral("60%"));
        QCOMPARE(tab->liveSubtitle(), QStringLiteral("0.8 MB/s • 1 रुका हुआ • डायरेक्ट वाई-फ़ाई (LAN) • MH12 AB"));
        QVERIFY(tab->isLiveBusy());

        tracker().addBytes(1, "u1");
        tracker().completeTransfer("u1", QStringLiteral("/media/MH12 AB/small.jpg"));
        now = now.addSecs(1);
        tracker().refresh();
        settle();
        QCOMPARE(tab->liveBadge(), QStringLiteral("50%"));
        QCOMPARE(tab->liveSubtitle(), paused + QStringLiteral(" • डायरेक्ट वाई-फ़ाई (LAN) • MH12 AB"));
        QVERIFY(!tab->isLiveBusy());

        // Resumed after 12 s: the paused time does not count as speed.
        tracker().addBytes(1048576, "u2");
        now = now.addSecs(2);
        tracker().addBytes(2 * 1048576, "u2");
        settle();
        QVERIFY(!tab->active()->data(tab->active()->index(0), TransferListModel::PausedRole).toBool());
        QCOMPARE(text(tab->active(), 0, TransferListModel::RateTextRole), QStringLiteral("1.0 MB/s • ~17s left"));
        QCOMPARE(tab->liveSubtitle(), QStringLiteral("1.0 MB/s • डायरेक्ट वाई-फ़ाई (LAN) • MH12 AB"));

        now = now.addSecs(1);
        tracker().addBytes(17 * 1048576 - 1, "u2");
        settle();
        QCOMPARE(text(tab->active(), 0, TransferListModel::PercentTextRole), QStringLiteral("100.0%"));
        QCOMPARE(tab->liveBadge(), QStringLiteral("99%"));

        // Stored, a LAN upload's card names the folder it went to.
        tracker().completeTransfer("u2", QStringLiteral("/media/MH12 AB - Ravi/big.mp4"));
        settle();
        QCOMPARE(text(tab->recent(), 0, TransferListModel::SubtitleTextRole),
                 QStringLiteral("40.0 MB • Direct • MH12 AB - Ravi"));
    }

    // Guards the throttling: many byte reports must become few repaints, and each must change the
    // existing row in place.
    void burstsRepaintAFewTimesAndAsRowChanges() {
        TransfersTabState *tab = openTransfers();
        tracker().startTransfer("big.mp4", "b1", "direct", QString(), 500 * 1048576);
        settle();
        // The spies are set up after the first settle(), so the insertion of the row itself is not
        // counted.
        QSignalSpy changes(tab->active(), &QAbstractItemModel::dataChanged);
        QSignalSpy resets(tab->active(), &QAbstractItemModel::modelReset);
        QSignalSpy inserted(tab->active(), &QAbstractItemModel::rowsInserted);
        for (int i = 0; i < 500; ++i)
            tracker().addBytes(1048576, "b1");
        settle();
        // 500 reports may cause two repaints at most, and the check below wants at least one, so
        // that throttling cannot pass by dropping the update altogether.
        QVERIFY2(changes.size() <= 2, qPrintable(QString::number(changes.size())));
        QVERIFY(changes.size() >= 1);
        // A reset or a fresh insertion would make a view rebuild its cards for every progress
        // step.
        QCOMPARE(resets.size(), 0);
        QCOMPARE(inserted.size(), 0);
        // The last report must not be lost in the throttling: 500 of 500 MiB has to read as
        // 100.0%.
        QCOMPARE(text(tab->active(), 0, TransferListModel::PercentTextRole), QStringLiteral("100.0%"));
    }

    // Ten files fit the first page, so there is neither note nor button, even after a press. With
    // 11, one press shows the rest: the note stays as 1-11 and the button goes. With 25, the
    // button counts what is left, 15 and then 5.
    void loadMoreInStepsOfTen_data() {
        QTest::addColumn<int>("recent");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("noteAfterPress");
        QTest::addColumn<QString>("buttonAfterPress");
        QTest::newRow("10") << 10 << "" << "" << "" << "";
        QTest::newRow("11") << 11 << "दिखा रहे हैं: 1-10" << "और देखें (1 और फ़ाइलें) / Load More" << "दिखा रहे हैं: 1-11" << "";
        QTest::newRow("25") << 25 << "दिखा रहे हैं: 1-10" << "और देखें (15 और फ़ाइलें) / Load More"
                            << "दिखा रहे हैं: 1-20" << "और देखें (5 और फ़ाइलें) / Load More";
    }
    void loadMoreInStepsOfTen() {
        QFETCH(int, recent);
        QFETCH(QString, note);
        QFETCH(QString, button);
        QFETCH(QString, noteAfterPress);
        QFETCH(QString, buttonAfterPress);
        // All transfers are completed before the tab is opened, so its first reading has to pick
        // up history it was not there to watch.
        for (int i = 0; i < recent; ++i) {
            tracker().startTransfer(QStringLiteral("f%1.jpg").arg(i), QStringLiteral("t%1").arg(i), "direct", QString(), 10);
            tracker().completeTransfer(QStringLiteral("t%1").arg(i), QString());
        }
        TransfersTabState *tab = openTransfers();
        // The heading counts all recent transfers, not just the ten shown.
        QCOMPARE(tab->recentHeading(), QStringLiteral("हाल ही में सेव की गई फ़ाइलें (%1)").arg(recent));
        QCOMPARE(tab->recent()->count(), std::min(recent, 10));
        QCOMPARE(tab->showingNote(), note);
        QCOMPARE(tab->loadMoreText(), button);
        // Newest first: with 11 files, row 0 is f10.jpg.
        QCOMPARE(text(tab->recent(), 0, TransferListModel::FileNameRole), QStringLiteral("f%1.jpg").arg(recent - 1));
        // There is no settle() after this call, so the new rows, note and button text must be in
        // place when loadMore() returns.
        tab->loadMore();
        QCOMPARE(tab->showingNote(), noteAfterPress);
        QCOMPARE(tab->loadMoreText(), buttonAfterPress);
        QCOMPARE(tab->recent()->count(), std::min(recent, 20));
    }

    // Covers the order in which a saved file is looked for: the recorded path, then the folder
    // named by the survey's identifier, and last the folder itself in place of the file.
    void openingASavedFileFallsBackInOrder() {
        TransfersTabState *tab = openTransfers();
        // The media folder becomes known some time after the tab opens, and every path below is
        // built on it.
        QTRY_VERIFY(!f->dashboard()->mediaDirectory().isEmpty());
        const QString root = f->dashboard()->mediaDirectory();
        const auto complete = [this](const QString &id, const QString &name, const QString &survey, const QString &vehicle,
                                     const QString &path) {
            tracker().startTransfer(name, id, "direct", survey, 1, vehicle);
            tracker().completeTransfer(id, path);
        };
        // Where it was saved.
        writeFile(root + "/MH12/a.jpg");
        complete("1", "a.jpg", "s1", "MH12", root + "/MH12/a.jpg");
        // Moved away since: the survey's own folder by identifier.
        writeFile(root + "/s2/b.jpg");
        // Nothing is ever written at the recorded path under KA01; the file exists only under s2,
        // the survey identifier.
        complete("2", "b.jpg", "s2", "KA01", root + "/KA01/b.jpg");
        // Nowhere: the survey folder, created.
        complete("3", "c.jpg", "s3", "DL3C", root + "/DL3C/c.jpg");
        // A failed one does not open.
        tracker().startTransfer("d.jpg", "4", "direct", QString(), 1);
        tracker().failTransfer("4", "gone");
        settle();
        QCOMPARE(tab->recent()->count(), 4);
        // The failed transfer came last, so it is row 0. Four rows are asked to open and three
        // openings are expected.
        for (int row = 0; row < 4; ++row)
            tab->openRecent(row);
        QTRY_COMPARE(f->opener->opened.size(), 3);
        // Compared as a set, since the openings may finish in any order. Together with the count
        // of three, this shows that each target was opened once.
        QCOMPARE(QSet<QString>(f->opener->opened.begin(), f->opener->opened.end()),
                 (QSet<QString>{root + "/MH12/a.jpg", root + "/s2/b.jpg", root + "/DL3C"}));
        // The test itself never makes this folder, so opening c.jpg must have created it.
        QVERIFY(QDir(root + "/DL3C").exists());
    }
};

KELVARO_TEST_MAIN(TestTransfersTab)
#include "tst_transfers_tab.moc"
