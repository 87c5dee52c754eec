// The Settings tab (launch at login, the media root, the storage set-up dialog) and the
// feedback tab (checks, the documents sent, screenshots), against the demo cloud.
#include "test_main.h"
#include "await.h"
#include "dashboard_fixture.h"
#include "log_capture.h"

#include "screens/dashboard/dashboard_screen.h"
#include "services/autostart_service.h"
#include "services/tray_service.h"

#include "autostart/autostart.h"

#include <QDir>
#include <QSignalSpy>

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::platform;
using namespace kelvaro::test;

namespace {

// A document store that refuses every write, as a store with other rules would.
class RefusingStore : public DocumentStoreClient {
public:
    // Settings calls do nothing rather than refuse, so a caller that configures the store first
    // still gets as far as the write or read that is meant to fail.
    void setPersistence(bool, qint64) override {}
    void keepOutOfCache(QString) override {}
    // refuse() throws before co_return is reached. The co_return still has to be there: it makes
    // the function a coroutine, so the exception travels in the task and surfaces where the caller
    // awaits it, as a real refusal would, instead of escaping from the plain call.
    QCoro::Task<WriteOutcome> writeDocument(QString, FieldMap, WriteMode, WriteWait) override { refuse(); co_return WriteOutcome::Applied; }
    QCoro::Task<WriteOutcome> deleteDocument(QString, WriteWait) override { refuse(); co_return WriteOutcome::Applied; }
    QCoro::Task<DocumentSnapshot> readDocument(QString) override { refuse(); co_return DocumentSnapshot(); }
    QCoro::Task<QuerySnapshot> runQuery(Query) override { refuse(); co_return QuerySnapshot(); }
    // Listeners get an empty registration and neither handler is called, so a refusal shows up
    // only through the awaited calls above.
    ListenerRegistration listenDocument(QString, DocumentListener, ListenErrorHandler) override { return {}; }
    ListenerRegistration listenQuery(Query, QueryListener, ListenErrorHandler) override { return {}; }

private:
    [[noreturn]] static void refuse() {
        throw DocumentStoreError(DocumentStoreError::Code::PermissionDenied, QStringLiteral("missing or insufficient permissions"));
    }
};

} // namespace

// Each test opens the dashboard on a tab (2 is settings, 3 is feedback), drives the tab's state
// object directly and then checks the fakes, the navigator's notices or the cloud documents. Tests
// await the underscore methods where the whole action must be over before the next check, and poll
// with QTRY where the public call returns without a task.
class TestSettingsFeedbackTabs : public QObject {
    Q_OBJECT

    std::unique_ptr<DashboardFixture> f;

    // The documents this account sent to a collection, as the cloud's own side reads them.
    QList<DocumentSnapshot> sent(const QString &collection, const QString &userId) {
        // Asks through the fixture's phone client, not the app's registered store, and runs a new
        // query on each call, so it can be polled inside the QTRY macros.
        return await(f->phone->collection(collection).where("userId", userId).get()).documents();
    }

private slots:
    // Qt Test runs init and cleanup around each test function and each data row, so preferences,
    // fakes and queued picker answers do not carry over. cleanup destroys the old fixture before
    // the next init builds one, so two are not alive together.
    void init() { f = std::make_unique<DashboardFixture>(); }
    void cleanup() { f.reset(); }

    void autostartSwitch() {
        f->launch->enabled = true;
        // Has to be set before the dashboard opens, so that the tab's first read of the login
        // entry is the one that fails.
        f->launch->failing << "launchAtLogin.isEnabled";
        auto *dashboard = f->open(2);
        auto *tab = dashboard->settings();
        // The expected value equals the starting one, so there is no change to poll for; a fixed
        // wait gives the failed read time to do its work.
        QTest::qWait(100);
        QVERIFY(tab->autoStartEnabled()); // unreadable: the switch stays on
        f->launch->failing.clear();

        await(tab->_setAutoStart(false));
        QVERIFY(!f->launch->enabled);
        QCOMPARE(f->preferences->values.value("autostart_enabled"), QVariant(false));
        QVERIFY(!tab->autoStartEnabled());

        // Only enabling fails now. The toggle must log one line and leave both the switch and the
        // stored preference at the false written by the step before.
        f->launch->failing << "launchAtLogin.enable";
        LogCapture log;
        await(tab->_setAutoStart(true));
        QCOMPARE(log.linesStartingWith("Failed to toggle autostart: ").size(), 1);
        QVERIFY(!tab->autoStartEnabled());
        QCOMPARE(f->preferences->values.value("autostart_enabled"), QVariant(false));
    }

    // One state behind the tray's tick and the switch: a change on either side shows on both,
    // and the login entry on the disk follows.
    void trayAndSwitchAgree() {
        // The real XDG implementation takes the place of the fixture's fake, so the checks below
        // can look at the entry on the disk. It is enabled first, so that the tick and the switch
        // both start on.
        auto entry = std::make_shared<XdgAutostart>();
        entry->setup(QStringLiteral("Kelvaro Computer"), QStringLiteral("/usr/bin/kelvaro"));
        entry->enable();
        Platform::registerService<LaunchAtLogin>(entry);
        auto tray = std::make_shared<FakeTrayIcon>();
        Platform::registerService<TrayIcon>(tray);
        Platform::registerService<WindowManager>(std::make_shared<FakeWindowManager>());
        // TrayService is one shared instance; it is reset and initialised only after the three
        // services above are registered, so that it works with these and not with earlier ones.
        TrayService::reset();
        await(TrayService::instance().initialize());
        auto *tab = f->open(2)->settings();
        QSignalSpy switchMoved(tab, &SettingsTabState::autoStartChanged);
        // Item 5 is the autostart entry. The lambda reads the menu anew on each call, so a poll
        // sees later updates, and value(5) yields a default item instead of reading out of range
        // if the menu is shorter.
        const auto trayTicked = [&] { return tray->menu.value(5).checked; };
        QVERIFY(trayTicked());
        QVERIFY(tab->autoStartEnabled());

        // The tray's click: the switch follows.
        TrayService::instance().onTrayMenuItemClick(tray->menu[5]);
        // The click handler hands back no task, so the tick is polled; once it has moved, the
        // switch, the service and the file must already agree.
        QTRY_VERIFY(!trayTicked());
        QVERIFY(!tab->autoStartEnabled());
        QVERIFY(!switchMoved.isEmpty());
        QVERIFY(!entry->isEnabled());
        QVERIFY(!QFile::exists(entry->entryPath()));

        // The switch: the tick follows, and the next click turns it off again, as it shows.
        await(tab->_setAutoStart(true));
        QTRY_VERIFY(trayTicked());
        QVERIFY(entry->isEnabled());
        // The item is passed as it stands now, ticked again. A stale copy from before the switch
        // moved would carry the old state.
        TrayService::instance().onTrayMenuItemClick(tray->menu[5]);
        QTRY_VERIFY(!tab->autoStartEnabled());
        QVERIFY(!trayTicked());
        QVERIFY(!entry->isEnabled());
        QCOMPARE(f->preferences->values.value("autostart_enabled"), QVariant(false));
        // Drops the shared instance's hold on this test's tray before the next test builds its own
        // fixture.
        TrayService::reset();
    }

    void mediaRootChangeAndReset() {
        {
            // Built directly and read before any event loop turn, so the directory has not loaded
            // yet. The braces destroy this screen before the fixture opens its own.
            DashboardScreenState notYetShown(*f->navigator, 2, false);
            QCOMPARE(notYetShown.settings()->mediaDirectoryText(), QStringLiteral("Loading directory..."));
        }
        auto *dashboard = f->open(2);
        auto *tab = dashboard->settings();
        const QString defaultRoot = QDir::homePath() + "/Documents/survys";
        QTRY_COMPARE(tab->mediaDirectoryText(), defaultRoot);
        QCOMPARE(tab->pairedAccountText(), f->email);

        // Created once the tab has settled, so the counts below are running totals: 0 after the
        // cancel, 1 after the change, 3 after two resets.
        QSignalSpy notices(f->navigator.get(), &Navigator::noticeRequested);
        // Cancelled: nothing changes, nothing shown.
        await(tab->_pickNewDirectory());
        // With no folder queued, the fake picker answers as if cancelled. It was still asked once,
        // starting from the root in use.
        QCOMPARE(f->pickers->askedStartFolders, QStringList{defaultRoot});
        QCOMPARE(f->pickers->askedConfirmTexts, QStringList{"Select Folder"});
        QCOMPARE(notices.size(), 0);

        const QString chosen = QDir::homePath() + "/Media/Surveys";
        f->pickers->folders << chosen;
        await(tab->_pickNewDirectory());
        QCOMPARE(dashboard->mediaDirectory(), chosen);
        // The test does not create the chosen folder itself; accepting the choice is expected to
        // leave it in place.
        QVERIFY(QDir(chosen).exists());
        QCOMPARE(f->preferences->values.value("custom_media_directory").toString(), chosen);
        QCOMPARE(notices.size(), 1);
        // The notice's arguments are the text, the kind and a number, in that order; the reset
        // below checks the third.
        QCOMPARE(notices[0][0].toString(), "Storage directory updated: " + chosen);
        QCOMPARE(notices[0][1].value<Navigator::NoticeKind>(), Navigator::Success);

        // Reset, twice: the message also when the default is already in use.
        for (int i = 0; i < 2; ++i) {
            await(tab->_resetToDefaultDirectory());
            QCOMPARE(dashboard->mediaDirectory(), defaultRoot);
            QCOMPARE(notices.last()[0].toString(), QStringLiteral("Reset to default Documents/survys folder"));
            QCOMPARE(notices.last()[2].toInt(), 4000);
        }
        QCOMPARE(notices.size(), 3);

        // Returns without a task, hence the polling. After the resets it must open the default
        // root, not the folder chosen earlier.
        tab->openRootFolder();
        QTRY_COMPARE(f->opener->opened, QStringList{defaultRoot});
    }

    void storageDialogShowsTheChosenFolder() {
        auto *dashboard = f->open(2, true);
        auto *tab = dashboard->settings();
        // The spy must exist before firstFrameDrawn(), since it is the first frame that leads to
        // the request.
        QSignalSpy requested(tab, &SettingsTabState::storageSetupDialogRequested);
        dashboard->firstFrameDrawn();
        QTRY_COMPARE(requested.size(), 1);
        const QString chosen = QDir::homePath() + "/Elsewhere";
        f->pickers->folders << chosen;
        tab->browseFromDialog();
        QTRY_COMPARE(tab->dialogPath(), chosen);
        QVERIFY(tab->isStorageSetupDialogOpen());
        // Browsing changes only the path shown in the dialog; the set-up does not count as done
        // until the dialog closes.
        QVERIFY(!f->preferences->values.contains("storage_directory_configured"));
        // Closed without confirming (Escape): configured all the same.
        tab->storageSetupDialogClosed();
        QTRY_COMPARE(f->preferences->values.value("storage_directory_configured"), QVariant(true));
    }

    // Each row breaks one rule and names the single warning expected. Blank means blank after
    // trimming: two spaces fail as a phone number, and a space or a line break fails as a message.
    void feedbackChecksBeforeSending_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("warning");
        QTest::newRow("contact without phone, even with a message")
            << "contact_dev" << "  " << "a new app" << "कृपया अपना 10 अंकों का मोबाइल नंबर दर्ज करें ताकि डेवलपर आपसे संपर्क कर सकें";
        // Five digits get past the phone check, so the warning here is the one about the message.
        QTest::newRow("contact without message") << "contact_dev" << "98765" << " " << "कृपया अपने प्रोजेक्ट या आवश्यकता का उद्देश्य लिखें";
        // The phone is empty in this row and the next, yet the warning is about the message: only
        // contact_dev requires a number.
        QTest::newRow("bug without message") << "bug" << "" << "" << "कृपया समस्या का विवरण लिखें";
        QTest::newRow("suggestion without message") << "suggestion" << "" << "\n" << "कृपया अपना सुझाव या विवरण लिखें";
    }
    void feedbackChecksBeforeSending() {
        QFETCH(QString, category);
        QFETCH(QString, phone);
        QFETCH(QString, message);
        QFETCH(QString, warning);
        auto *tab = f->open(3)->feedback();
        tab->setCategory(category);
        tab->setPhone(phone);
        tab->setMessage(message);
        QSignalSpy notices(f->navigator.get(), &Navigator::noticeRequested);
        await(tab->_submitFeedback());
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0][0].toString(), warning);
        QCOMPARE(notices[0][1].value<Navigator::NoticeKind>(), Navigator::Warning);
        QCOMPARE(notices[0][2].toInt(), 4000);
        QVERIFY(!tab->isSubmitting());
        // A warning must stop the submission before any write, and isSubmitting must not stay set,
        // or the form could not be sent after correction.
        QVERIFY(sent("feedback", f->uid).isEmpty());
    }

    void categoryChangesTheWording() {
        auto *tab = f->open(3)->feedback();
        QCOMPARE(tab->category(), QStringLiteral("suggestion"));
        QCOMPARE(tab->sendText(), QStringLiteral("सुझाव भेजें (Submit Suggestion)"));
        QSignalSpy changes(tab, &FeedbackTabState::categoryChanged);
        tab->setCategory("suggestion"); // the selected one again: nothing
        tab->setCategory("unknown");
        QCOMPARE(changes.size(), 0);
        tab->setCategory("contact_dev");
        QCOMPARE(tab->phoneLabel(), QStringLiteral("आपका फ़ोन / WhatsApp नंबर (अनिवार्य - Required)"));
        QCOMPARE(tab->attachmentLabel(), QStringLiteral("प्रोजेक्ट स्केच / फ़ोटो जोड़ें (वैकल्पिक)"));
        QVERIFY(tab->phoneRequired());
        // An unknown key falls back to the suggestion title here, whereas setCategory() above
        // ignores an unknown key and keeps the selection.
        QCOMPARE(FeedbackTabState::_getFeedbackCategoryTitle("other"), QStringLiteral("सुझाव या नया विचार (Suggestion / Feature Idea)"));
    }

    void screenshotsUpToFive() {
        auto *tab = f->open(3)->feedback();
        QStringList seven;
        for (int i = 1; i <= 7; ++i)
            seven << QStringLiteral("/pictures/shot%1.png").arg(i);
        // Queues two answers, one for each picker call: first seven files, then one. The third
        // call below finds the queue empty and counts as cancelled.
        f->pickers->files << seven << QStringList{"/pictures/more.png"};
        await(tab->_pickFeedbackScreenshots());
        // The first five of the seven are kept in order and the rest dropped; the next pick, made
        // with the list full, adds nothing.
        QCOMPARE(tab->screenshots(), seven.mid(0, 5));
        QCOMPARE(f->pickers->askedExtensions, (QStringList{"jpg", "jpeg", "png", "webp", "bmp"}));
        await(tab->_pickFeedbackScreenshots());
        QCOMPARE(tab->screenshots().size(), 5);
        tab->removeScreenshot(1);
        // Indexes start at 0, so removing 1 takes out shot2 and leaves shots 1, 3, 4 and 5.
        QCOMPARE(tab->screenshots(), (QStringList{seven[0], seven[2], seven[3], seven[4]}));
        await(tab->_pickFeedbackScreenshots()); // cancelled
        QCOMPARE(tab->screenshots().size(), 4);
    }

    void aContactRequestSendsBothDocuments() {
        auto *tab = f->open(3)->feedback();
        tab->setCategory("contact_dev");
        tab->setPhone(" 98765 43210 ");
        tab->setMessage("  a portal for my firm ");
        tab->addScreenshots({"/pictures/sketch.png", "/pictures/plan one.jpg"});
        QSignalSpy thanks(tab, &FeedbackTabState::successDialogRequested);
        await(tab->_submitFeedback());
        QCOMPARE(thanks.size(), 1);
        // The flag is true for a contact request and false for a bug report, as the next test
        // shows.
        QCOMPARE(thanks[0][0].toBool(), true);
        QCOMPARE(tab->message(), QString());
        QVERIFY(tab->screenshots().isEmpty());
        // Success clears the message and the screenshots but keeps the phone and the category. The
        // field keeps its outer spaces; only the value sent is trimmed.
        QCOMPARE(tab->phone(), QStringLiteral(" 98765 43210 "));
        QCOMPARE(tab->category(), QStringLiteral("contact_dev"));

        // The submission can finish before the document is visible to the phone's query, so its
        // arrival is polled for up to five seconds.
        QTRY_COMPARE_WITH_TIMEOUT(sent("feedback", f->uid).size(), 1, 5000);
        const DocumentSnapshot feedback = sent("feedback", f->uid).first();
        QCOMPARE(feedback.getString("userName"), f->email); // no display name: the paired e-mail
        QCOMPARE(feedback.getString("userEmail"), f->email);
        QCOMPARE(feedback.getString("userPhone"), QStringLiteral("98765 43210"));
        QCOMPARE(feedback.getString("category"), QStringLiteral("contact_dev"));
        QCOMPARE(feedback.getString("categoryTitle"), QStringLiteral("डेवलपर से संपर्क / नया प्रोजेक्ट (Contact Developer)"));
        QCOMPARE(feedback.getBool("isBusinessLead"), true);
        QCOMPARE(feedback.getString("message"), QStringLiteral("a portal for my firm"));
        QCOMPARE(feedback.getInteger("screenshotCount"), 2);
        // Only the file names are recorded, without their folders, and a space within a name is
        // kept.
        QCOMPARE(feedback.getStringList("screenshotNames"), (QStringList{"sketch.png", "plan one.jpg"}));
        QCOMPARE(feedback.getString("clientType"), QStringLiteral("desktop"));
        QCOMPARE(feedback.getString("platform"), QStringLiteral("linux"));
        QCOMPARE(feedback.getString("appVersion"), QStringLiteral("1.0.0"));
        QVERIFY(feedback.getTimestamp("createdAt"));
        QCOMPARE(feedback.getString("status"), QStringLiteral("lead_new"));

        QTRY_COMPARE_WITH_TIMEOUT(sent("creator_contacts", f->uid).size(), 1, 5000);
        const DocumentSnapshot contact = sent("creator_contacts", f->uid).first();
        QCOMPARE(contact.getString("phoneNumber"), QStringLiteral("98765 43210"));
        // Joins the trimmed phone and the trimmed message with " - "; the same two values also
        // stand alone in phoneNumber and purpose.
        QCOMPARE(contact.getString("phoneAndReason"), QStringLiteral("98765 43210 - a portal for my firm"));
        QCOMPARE(contact.getString("purpose"), QStringLiteral("a portal for my firm"));
        QCOMPARE(contact.getString("type"), QStringLiteral("business_lead"));
        // The key platform differs between the two documents: here it holds "desktop", while the
        // feedback document holds "linux" and puts "desktop" in clientType.
        QCOMPARE(contact.getString("platform"), QStringLiteral("desktop"));
        QCOMPARE(contact.getString("status"), QStringLiteral("pending"));
        QCOMPARE(contact.getInteger("screenshotCount"), 2);
    }

    void aBugWithNoAccountAtAll() {
        // The sign-in and both stored pairing values must go before the tab opens, since either
        // could still supply an account or an e-mail.
        await(f->cloud->account->signOut());
        f->preferences->values.remove("paired_uid");
        f->preferences->values.remove("paired_email");
        auto *tab = f->open(3)->feedback();
        tab->setCategory("bug");
        tab->setMessage("the list is empty");
        QSignalSpy thanks(tab, &FeedbackTabState::successDialogRequested);
        await(tab->_submitFeedback());
        QCOMPARE(thanks.size(), 1);
        QCOMPARE(thanks[0][0].toBool(), false);
        // Every desktop without an account shares "desktop_user"; this one is the newest.
        QList<DocumentSnapshot> documents;
        // The comma operator refreshes documents on each poll and then tests it, so the loop below
        // works on the very list that met the condition.
        QTRY_VERIFY_WITH_TIMEOUT((documents = sent("feedback", "desktop_user"),
                                  std::any_of(documents.begin(), documents.end(), [](const DocumentSnapshot &d) {
                                      return d.getString("message") == QStringLiteral("the list is empty");
                                  })),
                                 5000);
        for (const DocumentSnapshot &document : documents) {
            // Reports left by other runs under the shared id are skipped; only those with this
            // message are checked.
            if (document.getString("message") != QStringLiteral("the list is empty"))
                continue;
            QCOMPARE(document.getString("userName"), QStringLiteral("Kelvaro Desktop User"));
            QCOMPARE(document.getString("userEmail"), QString());
            QCOMPARE(document.getString("userPhone"), QString());
            QCOMPARE(document.getString("status"), QStringLiteral("new"));
        }
    }

    void aRefusedWriteKeepsTheForm() {
        auto *tab = f->open(3)->feedback();
        tab->setMessage("keep me");
        tab->addScreenshots({"/pictures/a.png"});
        // Replaced after the tab has opened, so the dashboard loads with the fixture's store and
        // only the submission meets the refusal.
        Platform::registerService<DocumentStoreClient>(std::make_shared<RefusingStore>());
        QSignalSpy notices(f->navigator.get(), &Navigator::noticeRequested);
        await(tab->_submitFeedback());
        QCOMPARE(notices.size(), 1);
        // Only the prefix is compared, because the error's own text follows it; on a mismatch the
        // whole notice is printed.
        QVERIFY2(notices[0][0].toString().startsWith("सुझाव भेजने में त्रुटि: "), qPrintable(notices[0][0].toString()));
        QCOMPARE(notices[0][1].value<Navigator::NoticeKind>(), Navigator::Failure);
        // A failed send must lose nothing the user entered, and isSubmitting must drop back so
        // that the same form can be sent again.
        QCOMPARE(tab->message(), QStringLiteral("keep me"));
        QCOMPARE(tab->screenshots().size(), 1);
        QVERIFY(!tab->isSubmitting());
    }
};

// The class with Q_OBJECT is defined in a .cpp, so the moc output has to be included after it, as
// on the next line, or its meta-object code would be missing at link time.
KELVARO_TEST_MAIN(TestSettingsFeedbackTabs)
#include "tst_settings_feedback_tabs.moc"
