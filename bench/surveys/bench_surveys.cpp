// How soon the Surveys tab draws a list of 100 surveys once its live query delivers them: from
// the query's first result (its rows reaching the list model) to the first frame swapped that
// shows the list's cards. The real dashboard state and views in this process against the demo
// cloud (cloud/start), drawn on a private X display (Xvfb); every run opens a new dashboard in
// the same window.
//   bench_surveys [--runs N] [--surveys N]
//   bench/common/with-services bench_surveys      the same with the demo cloud in a private network
#include "dashboard_fixture.h"
#include "test_main.h"
#include "x_display.h"

#include "app_root.h"
#include "screens/dashboard/dashboard_screen.h"
#include "screens/dashboard/surveys_tab.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::test;

namespace {

struct Options {
    int runs = 7;
    int surveys = 100;
};

[[noreturn]] void usageError(const char *message) {
    std::fprintf(stderr, "bench_surveys: %s\nusage: bench_surveys [--runs N] [--surveys N]\n", message);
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
        else
            usageError("--runs and --surveys take a number from 1 to 100");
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

    QQuickView view;
    registerQmlTypes(view);
    BrevantaDesktopApp *root = runApp(view);
    view.resize(420, 760);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) {
        std::printf("the window was not shown\n");
        return 1;
    }
    std::printf("scene graph: %s\n", view.rendererInterface() ? graphicsApiName(view.rendererInterface()->graphicsApi()) : "?");
    FirstPaint paint(view);
    std::vector<double> resultToFrame;
    int status = 0;
    for (int round = 1; round <= options.runs; ++round) {
        auto *dashboard = new DashboardScreenState(*root->navigator(), 0, false);
        paint.arm(dashboard->surveys()->surveys());
        root->navigator()->replace(dashboard);
        if (!QTest::qWaitFor([&] { return paint.painted(); }, 30'000)) {
            std::printf("run %d: the list was not drawn within 30 s (%d rows)\n", round,
                        dashboard->surveys()->surveys()->count());
            status = 1;
            break;
        }
        resultToFrame.push_back(paint.resultToFrameMs());
        std::printf("run %d: open to first result %7.1f ms (%d rows); first result to first frame with the list %6.1f ms "
                    "(cards laid out after %.1f ms)\n",
                    round, paint.openToResultMs(), paint.rowsAtFirstResult(), paint.resultToFrameMs(),
                    paint.resultToPolishMs());
        std::fflush(stdout);
        QTest::qWait(500);
    }
    if (!resultToFrame.empty())
        std::printf("first result to first frame with the list, %zu runs: p50 %.1f ms, max %.1f ms   goal < 100 ms\n",
                    resultToFrame.size(), percentile(resultToFrame, 0.5), percentile(resultToFrame, 1.0));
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
