// The dashboard drawn on a real X display with the program's style, filled with surveys,
// transfers and an update on offer: every tab drawn, its Hindi labels in real glyphs, every
// text as written (no forced capitals, no "&" taken as a shortcut marker), the icons from
// the icon font, dialogs in the window's accent, no survey status over a plate and no message bar
// over the control it speaks about, a focus ring that shows on a blue button. Screenshots of
// every tab at the smallest window, the first one, a wide one and a short one go to the build
// folder's screenshots/ (or $KELVARO_SCREENSHOTS); run with QT_SCALE_FACTOR=2 for those at scale 2.
#include "test_main.h"
#include "admin_documents.h"
#include "await.h"
#include "x_display.h"
#include "dashboard_fixture.h"
#include "scripted_http_server.h"

#include "app_root.h"
#include "screens/dashboard/dashboard_screen.h"
#include "services/desktop_update_service.h"
#include "services/media_index.h"
#include "services/storage_settings_service.h"
#include "services/transfer_manager.h"

#include "kelvaro/platform/package_info.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QSet>

#include <qcoro/qcorotimer.h>

#include <cmath>
#include <functional>

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::test;
using platform::Platform;

namespace {

constexpr QSize smallest(380, 640); // the window's minimum size
constexpr QSize first(420, 760);    // the size it opens at
constexpr QSize wide(1280, 800);
constexpr QSize shortScreen(420, 400); // the first size on a 1280 x 800 screen at a scale factor of 2
const QString iconFont = QStringLiteral("Material Icons");

bool isDevanagari(QChar c) { return c.unicode() >= 0x0900 && c.unicode() <= 0x097F; }

// The contrast ratio of two colours as accessibility guidelines define it (1 to 21).
double contrast(QColor a, QColor b) {
    const auto luminance = [](QColor c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Every Devanagari letter of `text` replaced by `missing`, a code point no font has.
QString withMissingGlyphs(QString text, QChar missing) {
    for (QChar &c : text)
        if (isDevanagari(c))
            c = missing;
    return text;
}

// Every shown item below `item`, through the visual tree (delegates and popups included).
void walk(QQuickItem *item, const std::function<void(QQuickItem *)> &visit) {
    if (!item->isVisible() || item->opacity() <= 0)
        return;
    visit(item);
    for (QQuickItem *child : item->childItems())
        walk(child, visit);
}

QList<QQuickItem *> shown(QQuickItem *root, const std::function<bool(QQuickItem *)> &wanted) {
    QList<QQuickItem *> found;
    walk(root, [&](QQuickItem *item) {
        if (wanted(item))
            found << item;
    });
    return found;
}

QQuickItem *named(QQuickItem *root, const QString &objectName) {
    const QList<QQuickItem *> found = shown(root, [&](QQuickItem *item) { return item->objectName() == objectName; });
    return found.isEmpty() ? nullptr : found.first();
}

QRectF sceneRect(QQuickItem *item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

QFont fontOf(QQuickItem *item) { return item->property("font").value<QFont>(); }

// Cloud functions that never answer: a waiting record stays waiting, and no download starts.
class NoAnswerFunctions : public platform::CloudFunctions {
public:
    QCoro::Task<QJsonValue> call(QString, QJsonValue) override {
        co_await QCoro::sleepFor(std::chrono::hours(1));
        co_return QJsonValue();
    }
};

class RunningVersion : public platform::PackageInfo {
public:
    QString appName() const override { return QStringLiteral("Kelvaro Computer"); }
    QString version() const override { return QStringLiteral("1.0.0"); }
    QString buildNumber() const override { return QStringLiteral("1"); }
};

} // namespace

class TestDashboardRender : public QObject {
    Q_OBJECT

    std::unique_ptr<DashboardFixture> fixture;
    // Where the update on offer is downloaded from.
    ScriptedHttpServer installers;
    std::unique_ptr<QQuickView> view;
    DashboardScreenState *state = nullptr;
    QStringList written;
    QDateTime now = QDateTime::currentDateTime();

    QQuickItem *screen() const {
        auto *loader = view->rootObject()->findChild<QQuickItem *>(QStringLiteral("screenLoader"));
        return loader ? loader->property("item").value<QQuickItem *>() : nullptr;
    }

    void settle(int ms = 400) {
        QCoreApplication::processEvents();
        QTest::qWait(ms);
    }

    QImage drawn(const QRectF &area) {
        settle(100);
        const QImage shot = view->grabWindow();
        const qreal ratio = shot.devicePixelRatio();
        return shot.copy(QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect());
    }

    void survey(const QString &id, platform::FieldMap fields) {
        fields.emplace(QStringLiteral("userId"), fixture->uid);
        fields.emplace(QStringLiteral("createdAt"), platform::Timestamp::fromDateTime(now.addSecs(-written.size() * 3600)));
        fixture->phoneWrites(QStringLiteral("visits/") + id, fields);
        written << QStringLiteral("visits/") + id;
    }

    // Labels and buttons whose drawn text is not the text as written: forced capitals, an "&"
    // taken as a shortcut marker, or a button drawing another text than its own.
    QStringList drawnOtherThanWritten() const {
        QStringList faults;
        walk(view->contentItem(), [&](QQuickItem *item) {
            if (!item->inherits("QQuickText") || fontOf(item).family() == iconFont)
                return;
            const QString text = item->property("text").toString();
            if (text.isEmpty())
                return;
            if (fontOf(item).capitalization() != QFont::MixedCase)
                faults << QStringLiteral("in capitals: ") + text;
            // The style's button label hides an "&" and underlines the letter after it.
            if (item->inherits("QQuickMnemonicLabel") && text.contains(u'&'))
                faults << QStringLiteral("\"&\" taken as a shortcut marker: ") + text;
            for (QQuickItem *parent = item->parentItem(); parent; parent = parent->parentItem()) {
                if (parent->inherits("QQuickAbstractButton")) {
                    const QString written = parent->property("text").toString();
                    if (text != written)
                        faults << QStringLiteral("\"%1\" drawn as \"%2\"").arg(written, text);
                    break;
                }
            }
        });
        return faults;
    }

    // The Material accent of `object`, as the style resolves it there.
    QColor accentOf(QObject *object) const {
        // Main.qml imports the style, so its context knows the attached type's name.
        return QQmlProperty(object, QStringLiteral("Material.accent"), qmlContext(view->rootObject())).read().value<QColor>();
    }

    // Every shown card whose status is drawn over its plate or beyond the card.
    QStringList statusOverPlates() {
        QStringList faults;
        for (QQuickItem *status : shown(screen(), [](QQuickItem *i) { return i->objectName() == "pcStatus"; })) {
            QQuickItem *plate = nullptr;
            for (QQuickItem *sibling : status->parentItem()->childItems())
                if (sibling->objectName() == QStringLiteral("plateBadge"))
                    plate = sibling;
            const QRectF drawn = sceneRect(status), row = sceneRect(status->parentItem());
            if (!plate || sceneRect(plate).intersects(drawn) || plate->width() < plate->implicitWidth())
                faults << QStringLiteral("a status over its plate at %1 px").arg(view->width());
            if (drawn.right() > row.right() + 0.5)
                faults << QStringLiteral("a status beyond its card at %1 px").arg(view->width());
        }
        return faults;
    }

    void showTab(int index) {
        state->setCurrentTabIndex(index);
        settle();
    }

    void saveScreenshot(const QString &name) {
        QString folder = qEnvironmentVariable("KELVARO_SCREENSHOTS");
        if (folder.isEmpty())
            folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
        QDir().mkpath(folder);
        QVERIFY(view->grabWindow().save(folder + u'/' + name + QStringLiteral(".png")));
    }

private slots:
    void initTestCase() {
        fixture = std::make_unique<DashboardFixture>();
        Platform::registerService<platform::PackageInfo>(std::make_shared<RunningVersion>());
        installers.enqueue(ScriptedHttpServer::ok(QByteArray(64 * 1024, 'i')));
        QCOMPARE(adminSetDocument(QStringLiteral("config/app_downloads"),
                                  {{"desktop_version", restString("1.0.4")},
                                   {"linux_url", restString(installers.url("/releases/kelvaro_1.0.4_amd64.deb").toString())}}),
                 QString());

        // Surveys: one all on this computer; one with some files here, in two folders, and two
        // waiting in the cloud (their downloads never get an address here); one with neither
        // plate nor owner and nothing here.
        const QString root = QDir::homePath() + QStringLiteral("/Survey Media");
        await(StorageSettingsService::instance().setMediaDirectory(root));
        for (int i = 0; i < 14; ++i)
            fileInIndex(root, QStringLiteral("MH12 AB 1234 - Asha Rao"), QStringLiteral("IMG_%1.jpg").arg(i), fixture->uid + "-a");
        fileInIndex(root, QStringLiteral("KA01CD5678 - Ravi Kumar"), QStringLiteral("IMG_1.jpg"), fixture->uid + "-b");
        fileInIndex(root, fixture->uid + QStringLiteral("-b"), QStringLiteral("IMG_2.jpg"), fixture->uid + "-b");
        Platform::registerService<platform::CloudFunctions>(std::make_shared<NoAnswerFunctions>());
        for (const char *media : {"w1", "w2"}) {
            const QString record = QStringLiteral("user_uploads/%1/files/%2").arg(fixture->uid, QLatin1String(media));
            fixture->phoneWrites(record, {{"status", "uploaded"}, {"s3Key", fixture->uid + "/b/" + media}, {"fileName", QString::fromLatin1(media) + ".jpg"},
                                          {"surveyId", fixture->uid + "-b"}});
            written << record;
        }
        survey(fixture->uid + QStringLiteral("-a"), {{"vehicleNumber", "mh12 ab 1234"}, {"ownerName", "Asha Rao"},
                                                     {"photoCount", 12}, {"videoCount", 2}});
        survey(fixture->uid + QStringLiteral("-b"), {{"vehicleNumber", "KA01CD5678"}, {"ownerName", "Ravi Kumar"},
                                                     {"photoCount", 4}, {"videoCount", 0}});
        survey(fixture->uid + QStringLiteral("-c"), {{"vehicleNumber", ""}, {"photoCount", 1}});

        // Transfers: one arriving, one the phone stopped sending, and finished ones.
        auto &tracker = TransferManager::instance();
        tracker.setClock([this] { return now; });
        tracker.startTransfer("IMG_0042.jpg", "u1", "direct", QStringLiteral("s1"), 12 * 1048576, QStringLiteral("MH12 AB 1234"));
        tracker.startTransfer("VID_0007.mp4", "u2", "cloud", QStringLiteral("KA01CD5678 - Ravi Kumar"), 80 * 1048576);
        for (const char *name : {"IMG_1.jpg", "IMG_2.jpg"}) {
            tracker.startTransfer(name, name, "cloud", QStringLiteral("KA01CD5678 - Ravi Kumar"), 104858);
            tracker.completeTransfer(name, root + QStringLiteral("/KA01CD5678 - Ravi Kumar/") + name);
        }
        tracker.startTransfer("IMG_3.jpg", "f1", "direct", QStringLiteral("s1"), 3 * 1048576, QStringLiteral("MH12 AB 1234"));
        tracker.failTransfer("f1", "the phone went away");
        now = now.addSecs(2);
        tracker.addBytes(5 * 1048576, "u1");
        tracker.setTransferredBytes("u2", 80 * 1048576, 33 * 1048576);
        now = now.addSecs(11);
        tracker.addBytes(1048576, "u1");
        tracker.refresh(); // the cloud download has had nothing for 11 s: paused

        view = std::make_unique<QQuickView>();
        view->resize(smallest);
        registerQmlTypes(*view);
        BrevantaDesktopApp *app = runApp(*view);
        state = new DashboardScreenState(*app->navigator(), 0, false);
        app->navigator()->replace(state);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QTRY_VERIFY(screen() && screen()->objectName() == QStringLiteral("DashboardScreen"));
        QTRY_COMPARE_WITH_TIMEOUT(state->surveys()->surveys()->count(), 3, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(state->updateBanner()->isVisible(), 30000);
    }

    void cleanupTestCase() {
        view.reset();
        for (const QString &path : std::as_const(written))
            fixture->phoneDeletes(path);
        adminDeleteDocument(QStringLiteral("config/app_downloads"));
        fixture.reset();
    }

    // Each card's status stands right of its plate, never over it, inside the card; the
    // survey that is all here is told so with a tick, the others in amber lines.
    void cardsNeverDrawTheirStatusOverThePlate() {
        const QStringList faults = statusOverPlates();
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
        QCOMPARE(shown(screen(), [](QQuickItem *i) { return i->objectName() == "allOnPcBadge"; }).size(), 1);
        // Both waiting records are counted once a catch-up has seen them.
        const auto lines = [this] {
            QStringList texts;
            for (QQuickItem *line : shown(screen(), [](QQuickItem *i) { return i->objectName() == "pcLines"; }))
                texts << line->property("text").toString();
            return texts;
        };
        QTRY_COMPARE_WITH_TIMEOUT(lines(), QStringList{"2 / 4 PC पर\n2 क्लाउड में (in the cloud)\n2 फ़ोल्डर"}, 10000);
        // The survey without plate or owner names its identifier.
        QVERIFY(named(screen(), QStringLiteral("surveyLine")));
    }

    void everyTabIsDrawnAndPhotographed() {
        for (const QSize size : {smallest, first, wide, shortScreen}) {
            view->resize(size);
            // The tab bar's underline slides to its new place after a resize.
            settle(800);
            for (int tab = 3; tab >= 0; --tab) {
                showTab(tab);
                // The header, tab bar and the tab's own cards leave many colours on the white.
                const QImage shot = view->grabWindow().convertToFormat(QImage::Format_RGB32);
                QSet<QRgb> colours;
                qsizetype inked = 0;
                for (int y = 0; y < shot.height(); ++y)
                    for (int x = 0; x < shot.width(); ++x) {
                        colours.insert(shot.pixel(x, y));
                        inked += shot.pixel(x, y) != qRgb(255, 255, 255);
                    }
                if (tab == 0) {
                    const QStringList faults = statusOverPlates();
                    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
                }
                QVERIFY2(colours.size() > 50, qPrintable(QStringLiteral("tab %1: %2 colours").arg(tab).arg(colours.size())));
                QVERIFY2(inked > shot.width() * shot.height() / 100,
                         qPrintable(QStringLiteral("tab %1: %2 pixels").arg(tab).arg(inked)));
                saveScreenshot(QStringLiteral("%1x%2-tab%3").arg(size.width()).arg(size.height()).arg(tab));
            }
        }
        view->resize(smallest);
        settle();
    }

    // The keyboard's focus ring on a blue button: among the pixels it changes, some stand out
    // against the button and some against the page (a contrast of 3:1 or more each).
    void focusRingStandsOutOnABlueButton() {
        showTab(2);
        auto *change = named(screen(), QStringLiteral("change"));
        QVERIFY(change);
        const qreal top = change->property("topInset").toReal();
        const qreal bottom = change->property("bottomInset").toReal();
        const QRectF drawnButton = sceneRect(change).adjusted(0, top, 0, -bottom);
        const QRectF area = drawnButton.adjusted(-8, -8, 8, 8);
        const QImage before = drawn(area);
        // The fill, left of the centred text; the page, outside the ring.
        const QColor fill = before.pixelColor(int(14 * before.devicePixelRatio()), before.height() / 2);
        const QColor page = before.pixelColor(1, before.height() / 2);
        QVERIFY2(contrast(fill, page) > 3, "the button is not blue on a light page");
        change->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(change->property("visualFocus").toBool());
        const QImage after = drawn(area);
        double againstFill = 1, againstPage = 1;
        for (int y = 0; y < after.height(); ++y)
            for (int x = 0; x < after.width(); ++x)
                if (after.pixel(x, y) != before.pixel(x, y)) {
                    againstFill = std::max(againstFill, contrast(after.pixelColor(x, y), fill));
                    againstPage = std::max(againstPage, contrast(after.pixelColor(x, y), page));
                }
        QVERIFY2(againstFill >= 3 && againstPage >= 3,
                 qPrintable(QStringLiteral("ring contrast: %1 against the button, %2 against the page")
                                .arg(againstFill).arg(againstPage)));
        saveScreenshot(QStringLiteral("380x640-focus-ring"));
        screen()->forceActiveFocus();
    }

    // Moved along the tab bar with the arrow keys, the focus keeps its ring.
    void arrowKeysOnTheTabBarKeepTheRing() {
        showTab(1);
        const auto selectedTab = [this] {
            const QList<QQuickItem *> tabs = shown(screen(), [](QQuickItem *i) {
                return i->inherits("QQuickTabButton") && i->property("checked").toBool();
            });
            return tabs.value(0);
        };
        selectedTab()->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Right);
        settle();
        QCOMPARE(state->currentTabIndex(), 2);
        QQuickItem *tab = selectedTab();
        QVERIFY(tab && tab->hasActiveFocus());
        QVERIFY(tab->property("visualFocus").toBool());
        QVERIFY(named(tab, QStringLiteral("focusRing")));
        QTest::keyClick(view.get(), Qt::Key_Left);
        settle();
        QCOMPARE(state->currentTabIndex(), 1);
        QVERIFY(selectedTab()->property("visualFocus").toBool());
        screen()->forceActiveFocus();
    }

    // A long path breaks after a separator or at a space, never inside a name.
    void pathsWrapAtSeparators() {
        view->resize(smallest);
        showTab(2);
        auto *path = named(screen(), QStringLiteral("mediaDirectory"));
        QVERIFY(path);
        const QString shown = path->property("path").toString();
        const QString longPath = QStringLiteral("/home/surveyor/Documents/Kelvaro Computer/survey media/MH12 AB 1234 - Asha Rao/photos");
        path->setProperty("path", longPath);
        settle();
        auto *text = named(path, QStringLiteral("pathText"));
        QVERIFY(text);
        int breaks = 0;
        QRectF previous;
        for (int i = 0; i < longPath.size(); ++i) {
            QRectF at;
            QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, at), Q_ARG(int, i));
            if (i > 0 && at.y() > previous.y()) {
                ++breaks;
                QVERIFY2(longPath[i - 1] == u'/' || longPath[i - 1] == u' ',
                         qPrintable(QStringLiteral("broken inside a name: \"%1|%2\"").arg(longPath.left(i), longPath.mid(i))));
            }
            previous = at;
        }
        QVERIFY(breaks >= 1);
        path->setProperty("path", shown);
    }

    // Every tab and both dialogs: texts as written, icons that the icon font has.
    void textsAreDrawnAsWrittenAndIconsExist() {
        auto *feedback = state->feedback();
        auto *settings = state->settings();
        const QList<std::function<void()>> scenes{
            [&] { showTab(0); }, [&] { showTab(1); }, [&] { showTab(2); }, [&] { showTab(3); },
            [&] {
                QMetaObject::invokeMethod(settings, "storageSetupDialogRequested");
                settle(600);
                saveScreenshot(QStringLiteral("380x640-storage-dialog"));
            },
            [&] {
                QMetaObject::invokeMethod(settings, "storageSetupDialogDone");
                emit feedback->successDialogRequested(false);
                settle(600);
                saveScreenshot(QStringLiteral("380x640-thanks-dialog"));
            },
        };
        for (const auto &scene : scenes) {
            scene();
            const QStringList faults = drawnOtherThanWritten();
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
            // A name the font does not have is drawn as its letters, far wider than one glyph.
            for (QQuickItem *icon : shown(view->contentItem(), [](QQuickItem *i) {
                     return i->inherits("QQuickText") && fontOf(i).family() == iconFont;
                 })) {
                const QString name = icon->property("text").toString();
                QVERIFY2(icon->implicitWidth() <= fontOf(icon).pixelSize() * 1.5,
                         qPrintable(QStringLiteral("no icon \"%1\" in the icon font").arg(name)));
            }
        }
        const QStringList buttonTexts = [&] {
            QStringList texts;
            walk(view->contentItem(), [&](QQuickItem *i) {
                if (i->inherits("QQuickAbstractButton"))
                    texts << i->property("text").toString();
            });
            return texts;
        }();
        QVERIFY2(buttonTexts.contains(QStringLiteral("ठीक है (Done)")), qPrintable(buttonTexts.join('\n')));
        auto *thanks = view->contentItem()->findChild<QObject *>(QStringLiteral("feedbackSuccessDialog"));
        QVERIFY(thanks);
        QMetaObject::invokeMethod(thanks, "close");
        settle();
    }

    // Dialogs sit in the window's overlay, outside the frame: their accent must be the window's.
    void dialogsShareTheWindowsAccent() {
        const QColor window = accentOf(view->rootObject());
        QCOMPARE(window, QColor(QStringLiteral("#1976D2")));
        showTab(2);
        QMetaObject::invokeMethod(state->settings(), "storageSetupDialogRequested");
        settle(600);
        QQuickItem *confirm = named(view->contentItem(), QStringLiteral("confirm"));
        QQuickItem *browse = named(view->contentItem(), QStringLiteral("browse"));
        QVERIFY(confirm && browse);
        QCOMPARE(accentOf(confirm), window);
        // The folder in use, also when the dialog opens after the folder was loaded.
        QQuickItem *path = named(view->contentItem(), QStringLiteral("dialogPath"));
        QVERIFY(path);
        QCOMPARE(path->property("path").toString(), QDir::homePath() + QStringLiteral("/Survey Media"));
        // One row, in the order Browse, Confirm: side by side, not stacked.
        const QRectF b = sceneRect(browse), c = sceneRect(confirm);
        QVERIFY(b.bottom() > c.top() && c.bottom() > b.top());
        QVERIFY(b.right() <= c.left());
        QMetaObject::invokeMethod(state->settings(), "storageSetupDialogDone");
        emit state->feedback()->successDialogRequested(true);
        settle(600);
        QQuickItem *done = named(view->contentItem(), QStringLiteral("done"));
        QVERIFY(done);
        QCOMPARE(accentOf(done), window);
        QMetaObject::invokeMethod(view->contentItem()->findChild<QObject *>(QStringLiteral("feedbackSuccessDialog")), "close");
        settle();
    }

    // Tab walks the survey cards in the smallest window; the list follows, so every card the
    // focus reaches is in view.
    void theListFollowsTheKeyboard() {
        view->resize(smallest);
        showTab(0);
        QQuickItem *list = named(screen(), QStringLiteral("surveyList"));
        QQuickItem *search = named(screen(), QStringLiteral("search"));
        QVERIFY(list && search);
        search->forceActiveFocus(Qt::TabFocusReason);
        QSet<QString> reached;
        for (int press = 0; press < 8 && reached.size() < 3; ++press) {
            QTest::keyClick(view.get(), Qt::Key_Tab);
            settle(100);
            QQuickItem *focused = view->activeFocusItem();
            if (!focused || !list->isAncestorOf(focused))
                continue;
            QQuickItem *card = focused;
            while (card && !card->property("surveyId").isValid())
                card = card->parentItem();
            QVERIFY(card);
            reached << card->property("surveyId").toString();
            QVERIFY2(sceneRect(list).contains(sceneRect(focused)),
                     qPrintable(QStringLiteral("the focused card of %1 is out of view").arg(reached.size())));
        }
        QCOMPARE(reached.size(), 3);
        list->setProperty("contentY", 0);
        screen()->forceActiveFocus();
    }

    // Dialogs take the keyboard: Return answers the default button, Esc closes.
    void dialogsAnswerReturnAndEsc() {
        showTab(2);
        fixture->preferences->values.remove(QStringLiteral("storage_directory_configured"));
        QMetaObject::invokeMethod(state->settings(), "storageSetupDialogRequested");
        settle(600);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_COMPARE(fixture->preferences->values.value(QStringLiteral("storage_directory_configured")), QVariant(true));
        QMetaObject::invokeMethod(state->settings(), "storageSetupDialogDone");
        settle(600);

        emit state->feedback()->successDialogRequested(false);
        settle(600);
        auto *thanks = view->contentItem()->findChild<QObject *>(QStringLiteral("feedbackSuccessDialog"));
        QVERIFY(thanks && thanks->property("visible").toBool());
        QTest::keyClick(view.get(), Qt::Key_Escape);
        QTRY_VERIFY(!thanks->property("visible").toBool());
        emit state->feedback()->successDialogRequested(false);
        settle(600);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(!thanks->property("visible").toBool());
    }

    // Each Hindi label against the same label in glyphs no font has: a missing font would
    // draw both as the same row of boxes.
    void hindiIsDrawnWithRealGlyphs() {
        // Transfers in progress redraw their texts every second, over the swapped ones.
        TransferManager::instance().completeTransfer("u1", QDir::homePath() + "/Survey Media/MH12 AB 1234 - Asha Rao/IMG_0042.jpg");
        TransferManager::instance().failTransfer("u2", "stopped");
        for (int tab = 0; tab < DashboardScreenState::tabCount; ++tab) {
            showTab(tab);
            const QRectF window(QPointF(0, 0), view->size());
            const QList<QQuickItem *> labels = shown(screen(), [&window](QQuickItem *item) {
                const QString text = item->property("text").toString();
                return item->inherits("QQuickText") && item->width() > 0 && window.contains(sceneRect(item)) &&
                       std::any_of(text.begin(), text.end(), isDevanagari);
            });
            QVERIFY(labels.size() >= 3);
            for (QQuickItem *label : labels) {
                const QString text = label->property("text").toString();
                // The same area each time: a label sized by its text changes size with it.
                const QRectF area = sceneRect(label);
                const QImage real = drawn(area);
                label->setProperty("text", withMissingGlyphs(text, QChar(0x0378)));
                const QImage boxes = drawn(area);
                // The yardstick: two different missing code points draw alike.
                label->setProperty("text", withMissingGlyphs(text, QChar(0x0379)));
                QVERIFY2(drawn(area) == boxes, qPrintable(text + QStringLiteral(": missing glyphs drawn two ways")));
                QVERIFY2(real != boxes, qPrintable(text + QStringLiteral(" is drawn as boxes")));
                label->setProperty("text", text);
            }
        }
    }

    // The feedback form's send button at the foot of the smallest window, pressed with the
    // description empty: the warning stands clear of it.
    void messageBarsNeverCoverTheirControl() {
        view->resize(smallest);
        showTab(3);
        auto *form = named(screen(), QStringLiteral("feedbackTab"));
        QVERIFY(form);
        auto *flickable = form->property("contentItem").value<QQuickItem *>();
        QVERIFY(flickable && flickable->inherits("QQuickFlickable"));
        flickable->setProperty("contentY", flickable->property("contentHeight").toReal() - flickable->height());
        settle();
        QQuickItem *send = named(form, QStringLiteral("send"));
        QVERIFY(send);
        send->forceActiveFocus(Qt::TabFocusReason);
        QMetaObject::invokeMethod(send, "clicked");
        QQuickItem *bar = view->rootObject()->findChild<QQuickItem *>(QStringLiteral("notice"));
        QTRY_VERIFY(bar->isVisible());
        QVERIFY2(!sceneRect(bar).intersects(sceneRect(send)),
                 qPrintable(QStringLiteral("bar %1,%2 over the button at %3,%4")
                                .arg(sceneRect(bar).top()).arg(sceneRect(bar).bottom())
                                .arg(sceneRect(send).top()).arg(sceneRect(send).bottom())));
        QVERIFY(view->contentItem()->boundingRect().contains(sceneRect(bar)));
        saveScreenshot(QStringLiteral("380x640-message-bar"));
    }

    // The installer downloaded but not taken by the system: the banner keeps why, beside the
    // file and the way to its folder, after the message bar has gone.
    void aFailedHandOverKeepsItsReasonInTheBanner() {
        view->resize(smallest);
        showTab(1);
        fixture->opener->failing << QStringLiteral("opener.open");
        DesktopUpdateService::instance().exitProcess = [](int) -> QCoro::Task<> { co_return; };
        state->updateBanner()->startUpdateInstall();
        QTRY_VERIFY_WITH_TIMEOUT(!state->updateBanner()->downloadedFile().isEmpty(), 30000);
        settle();
        QQuickItem *reason = named(screen(), QStringLiteral("handOverFailure"));
        QVERIFY(reason);
        QCOMPARE(reason->property("text").toString(),
                 QString::fromUtf8(UpdateBannerState::handOverFailedText) + QStringLiteral("opener.open failed on purpose"));
        QQuickItem *path = named(screen(), QStringLiteral("installerPath"));
        QVERIFY(path && !path->property("cutInTheMiddle").toBool());
        QVERIFY(named(screen(), QStringLiteral("openDownloadFolder")));
        saveScreenshot(QStringLiteral("380x640-update-hand-over-failed"));
        fixture->opener->failing.clear();
    }
};

KELVARO_TEST_MAIN_WITH_TRAY(TestDashboardRender)
#include "tst_dashboard_render.moc"
