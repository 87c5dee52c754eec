// Transfer tracking: progress, speed and time-left maths, the active and recent lists with
// their limits, lists published only after the reporting call has returned, and what a
// transfer shows when its bytes stop, resume and finish (on a clock the test steps).
#include "test_main.h"

#include "screens/dashboard/transfer_list_model.h"
#include "services/transfer_manager.h"

#include <QSignalSpy>

using kelvaro::app::TransferItem;
using kelvaro::app::TransferList;
using kelvaro::app::TransferListModel;
using kelvaro::app::TransferManager;

namespace {

QStringList names(const TransferList &items) {
    QStringList out;
    for (const auto &item : items)
        out << item->fileName;
    return out;
}

// Takes the list carried by one emission, counted from 0 in the order the spy recorded them. The
// emission must have happened already, so tests wait for the count first.
TransferList published(const QSignalSpy &spy, qsizetype index) { return spy.at(index).at(0).value<TransferList>(); }

} // namespace

// The tests share one singleton manager, so each has to leave it empty for the next. Its current
// lists can be read at once, while its signals need a turn of the event loop; tests of pure state
// therefore never wait.
class TestTransferManager : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this after each test function and each data row, so transfers, limits and the
    // stepped clock of one row don't reach the next.
    void cleanup() { TransferManager::reset(); }

    // Time left is the missing bytes divided by the speed, rounded to the nearest second: 5,000
    // bytes at 2,000 B/s is 2.5 s and gives 3, while 4,999 bytes is 2.4995 s and gives 2.
    void progressAndTimeLeft_data() {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("transferred");
        QTest::addColumn<double>("speed");
        QTest::addColumn<double>("progress");
        QTest::addColumn<qint64>("remaining");
        QTest::newRow("size unknown") << 0LL << 500LL << 5000.0 << 0.0 << 0LL;
        // 150 of 100 bytes would be a progress of 1.5 and a negative time left; both are clamped,
        // to 1.0 and 0.
        QTest::newRow("more than announced") << 100LL << 150LL << 5000.0 << 1.0 << 0LL;
        QTest::newRow("10 MB, 4 MB in, 2 MB/s") << 10'000'000LL << 4'000'000LL << 2'000'000.0 << 0.4 << 3LL;
        QTest::newRow("half a second rounds up") << 10'000LL << 5'000LL << 2'000.0 << 0.5 << 3LL;
        QTest::newRow("just below half rounds down") << 10'000LL << 5'001LL << 2'000.0 << 0.5001 << 2LL;
        // The limit is exclusive. At 1024 B/s the division would give about 977 s, yet 0 is
        // reported, meaning no estimate; at 1025 B/s the estimate appears.
        QTest::newRow("1024 B/s is too slow to estimate") << 1'000'000LL << 0LL << 1024.0 << 0.0 << 0LL;
        QTest::newRow("just above 1024 B/s") << 1'025'000LL << 0LL << 1025.0 << 0.0 << 1000LL;
        QTest::newRow("all bytes in") << 1'000'000LL << 1'000'000LL << 50'000.0 << 1.0 << 0LL;
    }
    void progressAndTimeLeft() {
        QFETCH(qint64, total);
        QFETCH(qint64, transferred);
        QFETCH(double, speed);
        TransferItem item;
        item.totalBytes = total;
        item.transferredBytes = transferred;
        item.speedBytesPerSecond = speed;
        QTEST(item.progress(), "progress");
        QTEST(item.remainingSeconds(), "remaining");
    }

    // The elapsed time must exceed 0.3 s before the average replaces the old speed: 300 ms keeps
    // it, 301 ms gives 4,000,000 / 0.301, about 13.3 million B/s. A negative elapsed time fails
    // the same condition.
    void speedIsAverageOnceEnoughTimeHasPassed_data() {
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<double>("speed");
        QTest::newRow("0.2 s keeps the previous speed") << 200LL << 777.0;
        QTest::newRow("0.3 s keeps the previous speed") << 300LL << 777.0;
        QTest::newRow("0.301 s") << 301LL << 4'000'000 / 0.301;
        QTest::newRow("2 s") << 2000LL << 2'000'000.0;
        QTest::newRow("clock went back") << -5000LL << 777.0;
    }
    void speedIsAverageOnceEnoughTimeHasPassed() {
        QFETCH(qint64, elapsedMs);
        TransferItem item;
        item.startedAt = QDateTime::currentDateTime();
        item.speedFrom = item.startedAt;
        item.transferredBytes = 4'000'000;
        // A value that none of the averages in the table yields, so a kept speed can't be confused
        // with a computed one or with a reset to 0.
        item.speedBytesPerSecond = 777;
        item.updateSpeed(item.startedAt.addMSecs(elapsedMs));
        QTEST(item.speedBytesPerSecond, "speed");
    }

    // Each step is "<ms after the start>:<event>": "+N" N bytes arrive (LAN piece), "=N" a
    // cloud download reports N bytes so far, "tick" the once-a-second look. 1 MiB announced.
    void stallsShowAsPausedUntilTheNextByte_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<QString>("rate");
        const QString pausedText = QString::fromUtf8(TransferListModel::pausedText);
        // 629,146 bytes in 2 s is 314,573 B/s; the 419,430 still missing take 1.3 s, shown as 1.
        QTest::newRow("bytes flowing") << QStringList{"1000:+314573", "2000:+314573", "2000:tick"} << false
                                       << "0.3 MB/s • ~1s left";
        // Ticks alone recompute the average: 524,288 bytes over 5 s is about 104,858 B/s, and the
        // other half at that speed takes 5 s.
        QTest::newRow("the average falls while nothing arrives")
            << QStringList{"1000:+524288", "4000:tick", "5000:tick"} << false << "0.1 MB/s • ~5s left";
        // The pause is counted from the last byte, at 1000 ms: a tick at 10900 is 9.9 s later, one
        // at 11000 is exactly 10 s later and already pauses. With no byte at all it is counted
        // from the start.
        QTest::newRow("9.9 s without a byte") << QStringList{"1000:+524288", "10900:tick"} << false << "0.0 MB/s • ~11s left";
        QTest::newRow("10 s without a byte") << QStringList{"1000:+524288", "11000:tick"} << true << pausedText;
        QTest::newRow("never a byte") << QStringList{"10000:tick"} << true << pausedText;
        // The time paused is not speed: after a resume the speed is measured from it.
        QTest::newRow("the next byte resumes") << QStringList{"1000:+524288", "11000:tick", "12000:+1"} << false
                                               << "0.0 MB/s";
        // Measured from the resume at 12000, 262,144 bytes in 2 s is 131,072 B/s, which leaves 2
        // s. An average over all 14 s would show the same 0.1 MB/s but about 5 s left, so the time
        // is what tells them apart.
        QTest::newRow("the speed after a resume") << QStringList{"1000:+524288", "11000:tick", "12000:+1", "14000:+262144"}
                                                  << false << "0.1 MB/s • ~2s left";
        // The byte at 12000 restarts the 10 s: the tick at 21900 is still within them, the one at
        // 22000 is not.
        QTest::newRow("resumed, then stalled again")
            << QStringList{"1000:+524288", "11000:tick", "12000:+1", "21900:tick", "22000:tick"} << true << pausedText;
        // 1,000 bytes in 2 s is 500 B/s, under the limit for an estimate, so the text has no time
        // left.
        QTest::newRow("too slow to estimate, not yet stalled") << QStringList{"1000:+1000", "2000:tick"} << false
                                                               << "0.0 MB/s";
        // With no bytes missing, 29 quiet seconds are not a stall: the transfer waits for its
        // completion report.
        QTest::newRow("all bytes in, completion awaited")
            << QStringList{"1000:+1048576", "30000:tick"} << false << "0.0 MB/s • Finishing...";
        // The report at 11500 both resumes and sets the new baseline of 600,000 bytes. The next
        // second brings 100,000 more, and the missing 348,576 at that speed take about 3 s.
        QTest::newRow("cloud progress resumes")
            << QStringList{"1000:=524288", "11000:tick", "11500:=600000", "12500:=700000"} << false << "0.1 MB/s • ~3s left";
        // Only a growing total counts as a sign of life. The repeated report at 10000 changes
        // nothing, so at 11000 the last new byte is 10 s old.
        QTest::newRow("cloud report without new bytes") << QStringList{"1000:=524288", "10000:=524288", "11000:tick"}
                                                        << true << pausedText;
    }
    void stallsShowAsPausedUntilTheNextByte() {
        QFETCH(QStringList, steps);
        auto &manager = TransferManager::instance();
        const QDateTime start = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
        QDateTime now = start;
        // The clock reads now by reference, so assigning now moves the manager's time. It is set
        // before startTransfer so that the start time comes from it too. The loop below never
        // returns to the event loop, so only the table's ticks take a look.
        manager.setClock([&now] { return now; });
        manager.startTransfer("big.mp4", "u1", TransferItem::sourceDirect, std::nullopt, 1048576);
        for (const QString &step : steps) {
            const QStringList parts = step.split(u':');
            now = start.addMSecs(parts[0].toLongLong());
            const QString event = parts[1];
            if (event == QLatin1String("tick"))
                manager.refresh();
            else if (event.startsWith(u'+'))
                manager.addBytes(event.mid(1).toLongLong(), "u1");
            else
                manager.setTransferredBytes("u1", 1048576, event.mid(1).toLongLong());
        }
        const TransferItem &item = *manager.currentActive().first();
        QTEST(item.paused, "paused");
        QTEST(TransferListModel::rateText(item), "rate");
    }

    // The look runs only while something is active, and publishes what it saw.
    void theLookRunsWhileTransfersAreActive() {
        auto &manager = TransferManager::instance();
        QVERIFY(!manager.isRefreshing());
        QSignalSpy active(&manager, &TransferManager::activeStream);
        manager.startTransfer("a.jpg", "u1", TransferItem::sourceDirect, std::nullopt, 10);
        manager.startTransfer("b.jpg", "u2", TransferItem::sourceCloud, std::nullopt, 10);
        QVERIFY(manager.isRefreshing());
        // One publication for each start. No further report follows, so a third can only come from
        // the periodic look.
        QTRY_COMPARE(active.count(), 2);
        // The real second passes: the look publishes on its own.
        QTRY_VERIFY_WITH_TIMEOUT(active.count() >= 3, 3000);
        // One transfer ending is not enough to stop the look; the last one leaving the active list
        // is, here by failing.
        manager.completeTransfer("u1", "/x");
        QVERIFY(manager.isRefreshing());
        manager.failTransfer("u2", "error");
        QVERIFY(!manager.isRefreshing());
        // A finished transfer is no longer paused, whatever it was before.
        QVERIFY(!manager.currentRecent().first()->paused);
    }

    void listsArePublishedAfterTheReportReturns() {
        auto &manager = TransferManager::instance();
        QSignalSpy active(&manager, &TransferManager::activeStream);
        QSignalSpy recent(&manager, &TransferManager::recentStream);

        manager.startTransfer("a.jpg", "u1", TransferItem::sourceDirect, QStringLiteral("s1"), 1000, QStringLiteral(" ka01 "));
        manager.addBytes(400, "u1");
        // Both reports have returned and nothing is out yet. Each then gets a publication of its
        // own; they are not merged into one.
        QCOMPARE(active.count(), 0);
        QVERIFY(active.wait(1000));
        QTRY_COMPARE(active.count(), 2);

        // Even the first publication shows 400 bytes, as it went out after both reports had been
        // made.
        const TransferList afterStart = published(active, 0);
        QCOMPARE(afterStart.size(), 1);
        const auto item = afterStart.first();
        QCOMPARE(item->source, QStringLiteral("direct"));
        QCOMPARE(item->surveyId, QStringLiteral("s1"));
        QCOMPARE(item->vehicleNumber, QStringLiteral(" ka01 "));
        QCOMPARE(item->totalBytes, 1000);
        QCOMPARE(item->transferredBytes, 400);
        // The first piece came well within 0.3 s of the start.
        QCOMPARE(item->speedBytesPerSecond, 0.0);

        manager.startTransfer("b.mp4", "c1", TransferItem::sourceCloud, QStringLiteral("KA01 - Ravi"), 0);
        manager.setTransferredBytes("c1", 5000, 100);
        // Cloud reports give the total so far, not an increment, so the result is 300 and not 400.
        // A size of -1 leaves the 5,000 learned before in place.
        manager.setTransferredBytes("c1", -1, 300);
        QCOMPARE(names(manager.currentActive()), (QStringList{"a.jpg", "b.mp4"}));
        QCOMPARE(manager.currentActive().at(1)->totalBytes, 5000);
        QCOMPARE(manager.currentActive().at(1)->transferredBytes, 300);
        // A list published earlier is a copy and keeps its length.
        QCOMPARE(afterStart.size(), 1);

        manager.completeTransfer("u1", "/media/s1/a.jpg");
        manager.failTransfer("c1", "Download error");
        QCOMPARE(recent.count(), 0);
        QTRY_COMPARE(recent.count(), 2);
        // Two from before, then one each for the start, the two cloud reports, the completion and
        // the failure: 7, the last of them at index 6 with an empty list.
        QTRY_COMPARE(active.count(), 7);
        QCOMPARE(published(active, 6), TransferList());
        const TransferList finished = published(recent, 1);
        QCOMPARE(names(finished), (QStringList{"b.mp4", "a.jpg"}));
        // Completion raises the count from the 400 bytes reported to the full size; a failure
        // keeps what had arrived, 300, and has no path.
        QCOMPARE(finished.at(1)->transferredBytes, 1000);
        QCOMPARE(finished.at(1)->localPath, QStringLiteral("/media/s1/a.jpg"));
        QCOMPARE(finished.at(1)->errorMessage, std::nullopt);
        QCOMPARE(finished.at(0)->errorMessage, QStringLiteral("Download error"));
        QCOMPARE(finished.at(0)->transferredBytes, 300);
        QCOMPARE(finished.at(0)->localPath, std::nullopt);
        QCOMPARE(manager.currentRecent(), finished);
    }

    // A listener connected directly still runs after the call, not inside it.
    void directListenersRunAfterTheCall() {
        auto &manager = TransferManager::instance();
        bool insideCall = false;
        bool calledInside = false;
        int calls = 0;
        // A direct connection runs the lambda within the emission itself, so an emission made
        // inside startTransfer would be caught while insideCall is true. calledInside latches, so
        // a later call can't clear it.
        connect(&manager, &TransferManager::activeStream, &manager, [&] {
            calledInside = calledInside || insideCall;
            ++calls;
        }, Qt::DirectConnection);
        insideCall = true;
        manager.startTransfer("a.jpg", "u1", TransferItem::sourceDirect, std::nullopt, 10);
        insideCall = false;
        QTRY_COMPARE(calls, 1);
        QVERIFY(!calledInside);
    }

    void reportsForUnknownTransfers() {
        auto &manager = TransferManager::instance();
        manager.startTransfer("a.jpg", "u1", TransferItem::sourceDirect, std::nullopt, 10);
        QSignalSpy active(&manager, &TransferManager::activeStream);
        QSignalSpy recent(&manager, &TransferManager::recentStream);
        // The start's own publication is waited for and cleared, so the counts below belong to the
        // four unknown reports alone.
        QTRY_COMPARE(active.count(), 1);
        active.clear();

        manager.addBytes(5, "unknown");
        manager.setTransferredBytes("unknown", 10, 5);
        manager.completeTransfer("unknown", "/x");
        manager.failTransfer("unknown", "error");
        // Proving that nothing more arrives takes a fixed wait. It must stay well under a second,
        // since a transfer is active and the periodic look would publish as well.
        QTest::qWait(50);
        // Only the completion and the failure publish, the unchanged active list each time.
        QCOMPARE(active.count(), 2);
        QCOMPARE(names(published(active, 0)), QStringList{"a.jpg"});
        QCOMPARE(names(published(active, 1)), QStringList{"a.jpg"});
        QCOMPARE(recent.count(), 0);
        QCOMPARE(manager.currentActive().first()->transferredBytes, 0);
    }

    // The transfer id is the key: a second start under u1 keeps the first position but begins
    // anew, dropping the old name and the 7 bytes.
    void startingAnActiveTransferAgainReplacesItInPlace() {
        auto &manager = TransferManager::instance();
        manager.startTransfer("a.jpg", "u1", TransferItem::sourceDirect, std::nullopt, 10);
        manager.startTransfer("b.jpg", "u2", TransferItem::sourceDirect, std::nullopt, 10);
        manager.addBytes(7, "u1");
        manager.startTransfer("a2.jpg", "u1", TransferItem::sourceDirect, std::nullopt, 20);
        QCOMPARE(names(manager.currentActive()), (QStringList{"a2.jpg", "b.jpg"}));
        QCOMPARE(manager.currentActive().first()->transferredBytes, 0);
    }

    void recentListLimits() {
        auto &manager = TransferManager::instance();
        const auto finish = [&manager](int n, bool ok) {
            const QString id = QString::number(n);
            manager.startTransfer(id, id, TransferItem::sourceDirect, std::nullopt, 1);
            ok ? manager.completeTransfer(id, "/x") : manager.failTransfer(id, "error");
        };

        // The recent list holds 100 items, newest first, so the 101st completion pushes out the
        // first and leaves 101 down to 2.
        for (int n = 1; n <= 101; ++n)
            finish(n, true);
        QCOMPARE(manager.currentRecent().size(), 100);
        QCOMPARE(manager.currentRecent().first()->fileName, QStringLiteral("101"));
        QCOMPARE(manager.currentRecent().last()->fileName, QStringLiteral("2"));

        // A failure pushes out one item; it does not cut a long list down to 20.
        finish(102, false);
        QCOMPARE(manager.currentRecent().size(), 100);
        QCOMPARE(manager.currentRecent().first()->fileName, QStringLiteral("102"));
        QCOMPARE(manager.currentRecent().last()->fileName, QStringLiteral("3"));

        // The finish lambda is bound to the manager from before the reset, so this part reports
        // through fresh instead.
        TransferManager::reset();
        auto &fresh = TransferManager::instance();
        for (int n = 1; n <= 20; ++n) {
            const QString id = QString::number(n);
            fresh.startTransfer(id, id, TransferItem::sourceCloud, std::nullopt, 1);
            fresh.completeTransfer(id, "/x");
        }
        fresh.startTransfer("failed", "f", TransferItem::sourceCloud, std::nullopt, 1);
        fresh.failTransfer("f", "error");
        // At 20 items a failure adds itself and drops the oldest, leaving failed and then 20 down
        // to 2. A completion at the same length drops nothing.
        QCOMPARE(fresh.currentRecent().size(), 20);
        QCOMPARE(fresh.currentRecent().first()->fileName, QStringLiteral("failed"));
        QCOMPARE(fresh.currentRecent().last()->fileName, QStringLiteral("2"));
        // Completions may grow the list again past 20.
        fresh.startTransfer("more", "m", TransferItem::sourceCloud, std::nullopt, 1);
        fresh.completeTransfer("m", "/x");
        QCOMPARE(fresh.currentRecent().size(), 21);
    }
};

KELVARO_TEST_MAIN(TestTransferManager)
#include "tst_transfer_manager.moc"
