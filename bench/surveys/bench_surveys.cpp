// How soon the Surveys tab draws a list of 100 surveys once its live query delivers them: from
// the query's first result (its rows reaching the list model) to the first frame swapped that
// shows the list's cards. The real dashboard state and views in this process against the demo
// cloud (cloud/start), drawn on a private X display (Xvfb); every run opens a new dashboard in
// the same window. Three ways, side by side: an empty media index (the list as it was before
// there was one), the media index with 20,000 files of those surveys open and in memory
// (warm), and the same index opened anew from a file dropped from the page cache (cold).
//   bench_surveys [--runs N] [--surveys N] [--files N]
//   bench/common/with-services bench_surveys      the same with the demo cloud in a private network
#include "dashboard_fixture.h"
#include "test_main.h"
#include "x_display.h"

#include "app_root.h"
#include "screens/dashboard/dashboard_screen.h"
#include "screens/dashboard/surveys_tab.h"
#include "services/media_index.h"
#include "services/storage_settings_service.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::test;

namespace {

struct Options {
    int runs = 7;
    int surveys = 100;
    int files = 20'000;
};

[[noreturn]] void usageError(const char *message) {
    std::fprintf(stderr, "bench_surveys: %s\nusage: bench_surveys [--runs N] [--surveys N] [--files N]\n", message);
    std::exit(2);
}

Options parseOptions(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const QByteArray name = argv[i];
        if (i + 1 >= argc)
            usageError("an option needs a value");
        bool ok = false;
        const int value = QByteArray(argv[++i]).toInt(&ok);
        if (name == "--runs" && ok && value >= 1 && value <= 100)
            options.runs = value;
        else if (name == "--surveys" && ok && value >= 1 && value <= 100)
            options.surveys = value;
        else if (name == "--files" && ok && value >= 0 && value <= 1'000'000)
            options.files = value;
        else
            usageError("--runs and --surveys take a number from 1 to 100, --files one up to 1,000,000");
    }
    return options;
}

// The first frame that shows the list after the first result. The list's state is read on
// the GUI thread after the items are polished, handed over when the render thread syncs that
// frame (the GUI thread waits meanwhile), and the frame's swap takes the time.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(QQuickView &view) : _view(view) {
        _clock.start();
        connect(&view, &QQuickWindow::afterAnimating, this, [this] {
            _listPolished = listShown();
            if (_listPolished && _firstPolishNs < 0)
                _firstPolishNs = _clock.nsecsElapsed();
        });
        connect(
            &view, &QQuickWindow::beforeSynchronizing, this, [this] { _listSynced = _listPolished.load(); },
            Qt::DirectConnection);
        connect(
            &view, &QQuickWindow::frameSwapped, this,
            [this] {
                qint64 none = -1;
                if (_firstResultNs >= 0 && _listSynced)
                    _firstFrameNs.compare_exchange_strong(none, _clock.nsecsElapsed());
            },
            Qt::DirectConnection);
    }

    void arm(SurveyListModel *model) {
        _listPolished = false;
        _listSynced = false;
        _firstFrameNs = -1;
        _firstResultNs = -1;
        _firstPolishNs = -1;
        _rowsAtFirstResult = 0;
        _openedNs = _clock.nsecsElapsed();
        // The query's rows go into the model in one pass as its result comes in.
        connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] {
            if (_firstResultNs < 0)
                _firstResultNs = _clock.nsecsElapsed();
        });
        connect(model, &SurveyListModel::countChanged, this, [this, model] {
            if (_firstFrameNs < 0)
                _rowsAtFirstResult = model->count();
        });
    }

    bool painted() const { return _firstFrameNs >= 0; }
    double openToResultMs() const { return double(_firstResultNs - _openedNs) / 1e6; }
    double resultToFrameMs() const { return double(_firstFrameNs - _firstResultNs) / 1e6; }
    // Of that, until the cards are made and laid out (the rest: sync, render and swap).
    double resultToPolishMs() const { return double(_firstPolishNs - _firstResultNs) / 1e6; }
    int rowsAtFirstResult() const { return _rowsAtFirstResult; }

private:
    // The list is visible with cards laid out in it.
    bool listShown() const {
        if (_firstResultNs < 0 || !_view.rootObject())
            return false;
        auto *list = _view.rootObject()->findChild<QQuickItem *>(QStringLiteral("surveyList"));
        if (!list || !list->isVisible() || list->property("count").toInt() == 0)
            return false;
        auto *content = list->property("contentItem").value<QQuickItem *>();
        if (!content)
            return false;
        const QList<QQuickItem *> cards = content->childItems();
        return std::any_of(cards.begin(), cards.end(), [](QQuickItem *card) { return card->isVisible() && card->height() > 0; });
    }

    QQuickView &_view;
    QElapsedTimer _clock;
    qint64 _openedNs = 0;
    qint64 _firstPolishNs = -1;
    std::atomic<qint64> _firstResultNs{-1};
    std::atomic<qint64> _firstFrameNs{-1};
    std::atomic<bool> _listPolished{false};
    std::atomic<bool> _listSynced{false};
    int _rowsAtFirstResult = 0;
};

double percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[size_t(std::ceil(q * double(values.size()))) - 1];
}

const char *graphicsApiName(QSGRendererInterface::GraphicsApi api) {
    switch (api) {
    case QSGRendererInterface::Software: return "software";
    case QSGRendererInterface::OpenGL: return "OpenGL";
    default: return "other";
    }
}

int run(const Options &options) {
    DashboardFixture fixture;
    std::printf("bench_surveys: %d surveys of account %s, %d runs, X display %s\n", options.surveys, qPrintable(fixture.uid),
                options.runs, qPrintable(qEnvironmentVariable("DISPLAY")));
    // Seeded as the phone records them, through the store's administrator road.
    const QDateTime newest = QDateTime::currentDateTimeUtc();
    QStringList written;
    for (int i = 0; i < options.surveys; ++i) {
        const QString path = QStringLiteral("visits/%1-%2").arg(fixture.uid).arg(i, 3, 10, QLatin1Char('0'));
        fixture.phoneWrites(path, {{QStringLiteral("userId"), fixture.uid},
                                   {QStringLiteral("vehicleNumber"), QStringLiteral("mh12 ab %1").arg(1000 + i)},
                                   {QStringLiteral("ownerName"), QStringLiteral("Owner %1").arg(i)},
                                   {QStringLiteral("photoCount"), i % 9},
                                   {QStringLiteral("videoCount"), i % 3},
                                   {QStringLiteral("createdAt"), platform::Timestamp::fromDateTime(newest.addSecs(-60 * i))}});
        written << path;
    }

    // The surveys' files on the disk, each named by a row of the index (the tab looks at the
    // files of a card it shows, so they must be there).
    const QString mediaRoot = QDir::tempPath() + QStringLiteral("/bench-media");
    fixture.preferences->values.insert(QStringLiteral("custom_media_directory"), mediaRoot);
    const QString emptyIndex = QDir::tempPath() + QStringLiteral("/bench-empty/upload_sessions.db");
    const QString fullIndex = QDir::tempPath() + QStringLiteral("/bench-full/upload_sessions.db");
    {
        QElapsedTimer filling;
        filling.start();
        QList<MediaIndex::File> files;
        for (int i = 0; i < options.files; ++i) {
            const int survey = i % options.surveys;
            MediaIndex::File file;
            file.root = mediaRoot;
            file.folder = StorageSettingsService::buildFolderName(QStringLiteral("MH12 AB %1").arg(1000 + survey),
                                                                  QStringLiteral("Owner %1").arg(survey), {});
            file.fileName = QStringLiteral("IMG_%1.jpg").arg(i);
            file.surveyId = QStringLiteral("%1-%2").arg(fixture.uid).arg(survey, 3, 10, QLatin1Char('0'));
            file.size = 0;
            QDir().mkpath(mediaRoot + u'/' + file.folder);
            QFile(file.path()).open(QIODevice::WriteOnly);
            files << file;
        }
        MediaIndex::instance().open(emptyIndex);
        MediaIndex::reset();
        MediaIndex::instance().open(fullIndex);
        MediaIndex::instance().record(files);
        std::printf("media index: %d files of %d surveys filed in %.1f s\n", options.files, options.surveys,
                    double(filling.elapsed()) / 1000);
        // What a list update asks of the index: one grouped query, then the folder watch.
        QStringList ids;
        for (int survey = 0; survey < options.surveys; ++survey)
            ids << QStringLiteral("%1-%2").arg(fixture.uid).arg(survey, 3, 10, QLatin1Char('0'));
        QElapsedTimer step;
        step.start();
        const auto counts = MediaIndex::instance().surveyFiles(ids);
        const double queryMs = double(step.nsecsElapsed()) / 1e6;
        QHash<QString, QStringList> watched;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            for (const QString &folder : it->folders)
                watched[folder] << it.key();
        step.restart();
        MediaIndex::instance().watch(watched);
        std::printf("one list update: grouped query %.2f ms, folder watch of %lld folders %.2f ms\n", queryMs,
                    qlonglong(watched.size()), double(step.nsecsElapsed()) / 1e6);
        MediaIndex::reset();
    }

    QQuickView view;
    registerQmlTypes(view);
    BrevantaDesktopApp *app = runApp(view);
    view.resize(420, 760);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) {
        std::printf("the window was not shown\n");
        return 1;
    }
    std::printf("scene graph: %s\n", view.rendererInterface() ? graphicsApiName(view.rendererInterface()->graphicsApi()) : "?");
    FirstPaint paint(view);
    struct Way {
        const char *name;
        QString index;
        bool cold;
        std::vector<double> resultToFrame;
        std::vector<double> openToFrame;
    };
    std::vector<Way> ways{{"without files in the index", emptyIndex, false, {}, {}},
                          {"media index, warm", fullIndex, false, {}, {}},
                          {"media index, cold", fullIndex, true, {}, {}}};
    int status = 0;
    for (Way &way : ways) {
        MediaIndex::reset();
        MediaIndex::instance().open(way.index);
        for (int round = 1; round <= options.runs && status == 0; ++round) {
            if (way.cold) {
                // Closed and out of the page cache: the first query reads the file from the disk.
                MediaIndex::reset();
                for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
                    const int fd = ::open(QFile::encodeName(way.index + suffix).constData(), O_RDONLY);
                    if (fd >= 0) {
                        ::fdatasync(fd);
                        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                        ::close(fd);
                    }
                }
                MediaIndex::instance().open(way.index);
            }
            auto *dashboard = new DashboardScreenState(*app->navigator(), 0, false);
            paint.arm(dashboard->surveys()->surveys());
            app->navigator()->replace(dashboard);
            if (!QTest::qWaitFor([&] { return paint.painted(); }, 30'000)) {
                std::printf("%s, run %d: the list was not drawn within 30 s (%d rows)\n", way.name, round,
                            dashboard->surveys()->surveys()->count());
                status = 1;
                break;
            }
            way.resultToFrame.push_back(paint.resultToFrameMs());
            way.openToFrame.push_back(paint.openToResultMs() + paint.resultToFrameMs());
            std::printf("%s, run %d: open to first result %7.1f ms (%d rows); first result to first frame with the list "
                        "%6.1f ms (cards laid out after %.1f ms)\n",
                        way.name, round, paint.openToResultMs(), paint.rowsAtFirstResult(), paint.resultToFrameMs(),
                        paint.resultToPolishMs());
            std::fflush(stdout);
            QTest::qWait(500);
        }
    }
    // The index is asked as the query's result comes in, before its rows reach the list: its
    // cost shows in the time from opening the tab to the first frame.
    std::printf("\nfirst paint of the Surveys tab, %d surveys, %d runs each (goal: first result to first frame < 100 ms):\n",
                options.surveys, options.runs);
    std::printf("| way | open to first frame, p50 | max | first result to first frame, p50 | max |\n|---|---|---|---|---|\n");
    for (const Way &way : ways)
        if (!way.resultToFrame.empty())
            std::printf("| %s | %.1f ms | %.1f ms | %.1f ms | %.1f ms |\n", way.name, percentile(way.openToFrame, 0.5),
                        percentile(way.openToFrame, 1.0), percentile(way.resultToFrame, 0.5), percentile(way.resultToFrame, 1.0));
    QDir(mediaRoot).removeRecursively();
    QDir(QFileInfo(emptyIndex).path()).removeRecursively();
    QDir(QFileInfo(fullIndex).path()).removeRecursively();
    for (const QString &path : written)
        fixture.phoneDeletes(path);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    const Options options = parseOptions(argc, argv);
    useTemporaryHome();
    XDisplayWithTray x;
    const QString display = x.start(false);
    if (display.isEmpty()) {
        std::fprintf(stderr, "bench_surveys: %s\n", qPrintable(x.error()));
        return 1;
    }
    qputenv("DISPLAY", display.toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    // The fakes' call log would drown the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("kelvaro.test.debug=false\nkelvaro.test.info=false"));
    QApplication::setOrganizationName(QStringLiteral("Kelvaro"));
    QApplication::setApplicationName(QStringLiteral("Kelvaro Computer"));
    QApplication::setQuitOnLastWindowClosed(false);
    const int status = run(options);
    platform::Platform::reset();
    return status;
}
