/*
 * Holds the state behind the feedback form and sends it to the cloud store. The chosen category
 * selects the wording of the form from constant tables, so one categoryChanged signal refreshes
 * each of those texts. The public slots start coroutines: one adds picked file paths up to a
 * limit, the other validates the input, writes one document, adds a second for a contact request,
 * and then resets the form. Both coroutines can outlive this object or the visible dashboard, so
 * after a wait they test a QPointer and isShown() before they touch members.
 */
#include "screens/dashboard/feedback_tab.h"

#include "screens/dashboard/dashboard_context.h"

#include "kelvaro/common/cloud_documents.h"
#include "kelvaro/common/write_wait.h"
#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/pickers.h"
#include "kelvaro/platform/tasks.h"

#include <QFileInfo>
#include <QPointer>

namespace kelvaro::app {

using platform::FieldMap;
using platform::Platform;
using platform::ServerTimestamp;
namespace docs = common::documents;
namespace field = common::documents::fields;

namespace {

// These keys do double duty: setCategory() accepts only these three, and the selected one is
// written unchanged into the feedback document. Renaming one therefore changes stored data as well
// as the comparisons against the literals in ByCategory and phoneRequired().
const QString suggestion = QStringLiteral("suggestion");
const QString bug = QStringLiteral("bug");
const QString contactDev = QStringLiteral("contact_dev");

// One text per category: suggestion, bug, contact_dev.
struct ByCategory {
    // Plain pointers to literals keep the struct a literal type, so the tables below can be
    // constexpr; a QString is built only when a text is asked for.
    const char *suggestion;
    const char *bug;
    const char *contactDev;

    // Inside this operator `bug` and `contactDev` mean the members, which hide the QString keys
    // above, so the keys are spelled out again as literals. A key that matches neither yields the
    // suggestion text, which makes the lookup total.
    QString operator()(const QString &category) const {
        if (category == QLatin1String("bug"))
            return QString::fromUtf8(bug);
        if (category == QLatin1String("contact_dev"))
            return QString::fromUtf8(contactDev);
        return QString::fromUtf8(suggestion);
    }
};

// Aggregate initialisation goes by position: suggestion, bug, contact_dev. Swapping two strings
// here or in the tables below still compiles but shows the wrong text.
constexpr ByCategory headerTitles{"हम आपके लिए ऐप बना रहे हैं!", "कोई समस्या या बग मिला?",
                                  "नया प्रोजेक्ट या कस्टम सॉफ्टवेयर?"};
constexpr ByCategory headerTexts{
    "कोई नया फीचर चाहिए या कोई सुधार? हमें बेझिझक बताएं — हम आपके सुझावों से Kelvaro को बेहतर बनाते हैं!",
    "ऐप में क्या गड़बड़ हुई या क्या नहीं चला? हमें बताएं, हमारी तकनीकी टीम इसे तुरंत ठीक करेगी ताकि आपका काम न रुके।",
    "क्या आप अपनी फर्म हेतु अलग ऐप, वेब पोर्टल या विशेष ऑटोमेशन बनवाना चाहते हैं? हमारे डेवलपर से सीधे जुड़ें — नीचे नंबर दर्ज करें।"};
constexpr ByCategory phoneLabels{"फ़ोन नंबर (वैकल्पिक - यदि आप कॉल पर समाधान चाहते हैं)",
                                 "फ़ोन नंबर (वैकल्पिक - यदि आप कॉल पर समाधान चाहते हैं)",
                                 "आपका फ़ोन / WhatsApp नंबर (अनिवार्य - Required)"};
constexpr ByCategory phoneHelps{"नंबर दर्ज करने पर हमारी टीम समस्या निवारण हेतु आपसे बात कर सकेगी।",
                                "नंबर दर्ज करने पर हमारी टीम समस्या निवारण हेतु आपसे बात कर सकेगी।",
                                "डेवलपर इस नंबर पर कॉल या WhatsApp द्वारा सीधे संपर्क करेंगे।"};
constexpr ByCategory descriptionLabels{"सुझाव या फीचर का विवरण (Suggestion Details): *",
                                       "समस्या का पूरा विवरण (Issue Description): *",
                                       "प्रोजेक्ट का विवरण या उद्देश्य (Project Details): *"};
constexpr ByCategory descriptionHints{
    "विस्तार से बताएं कि कौन सा नया फीचर या बदलाव आपके काम को और आसान व तेज बनाएगा...",
    "क्या समस्या आ रही है? किस स्क्रीन पर हुई और क्या कोई एरर मैसेज दिखा? विस्तार से लिखें...",
    "कस्टम सॉफ्टवेयर, नया फीचर आवश्यकता अथवा साझेदारी के संबंध में विस्तार से लिखें..."};
constexpr ByCategory attachmentLabels{"स्क्रीनशॉट जोड़ें (वैकल्पिक)", "स्क्रीनशॉट जोड़ें (वैकल्पिक)",
                                      "प्रोजेक्ट स्केच / फ़ोटो जोड़ें (वैकल्पिक)"};
constexpr ByCategory sendTexts{"सुझाव भेजें (Submit Suggestion)", "बग रिपोर्ट भेजें (Submit Bug Report)",
                               "डेवलपर से संपर्क अनुरोध भेजें (Send Request)"};
constexpr ByCategory categoryTitles{"सुझाव या नया विचार (Suggestion / Feature Idea)",
                                    "समस्या या बग रिपोर्ट (Bug / Error Report)",
                                    "डेवलपर से संपर्क / नया प्रोजेक्ट (Contact Developer)"};
constexpr ByCategory emptyMessageWarnings{"कृपया अपना सुझाव या विवरण लिखें", "कृपया समस्या का विवरण लिखें",
                                          "कृपया अपने प्रोजेक्ट या आवश्यकता का उद्देश्य लिखें"};

} // namespace

// The dashboard is both the QObject parent, which deletes this object, and the target of the
// stored reference.
FeedbackTabState::FeedbackTabState(DashboardContext &dashboard) : QObject(&dashboard), _dashboard(dashboard) {}

// Unknown keys are dropped before the assignment, so _feedbackCategory holds one of the three
// known keys at all times. Phone, message and screenshots survive a change of category.
void FeedbackTabState::setCategory(const QString &category) {
    if (category == _feedbackCategory || (category != suggestion && category != bug && category != contactDev))
        return;
    _feedbackCategory = category;
    emit categoryChanged();
}

QString FeedbackTabState::headerTitle() const { return headerTitles(_feedbackCategory); }
QString FeedbackTabState::headerText() const { return headerTexts(_feedbackCategory); }
QString FeedbackTabState::phoneLabel() const { return phoneLabels(_feedbackCategory); }
QString FeedbackTabState::phoneHelp() const { return phoneHelps(_feedbackCategory); }
QString FeedbackTabState::descriptionLabel() const { return descriptionLabels(_feedbackCategory); }
QString FeedbackTabState::descriptionHint() const { return descriptionHints(_feedbackCategory); }
QString FeedbackTabState::attachmentLabel() const { return attachmentLabels(_feedbackCategory); }
QString FeedbackTabState::sendText() const { return sendTexts(_feedbackCategory); }

QString FeedbackTabState::_getFeedbackCategoryTitle(const QString &category) { return categoryTitles(category); }

// The choice is made at compile time; a build for anything but macOS or Windows reports "linux".
QString FeedbackTabState::platformName() {
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#else
    return QStringLiteral("linux");
#endif
}

// Returning on an equal value keeps a two-way binding from QML from echoing the same text back and
// forth.
void FeedbackTabState::setPhone(const QString &phone) {
    if (phone == _phone)
        return;
    _phone = phone;
    emit phoneChanged();
}

void FeedbackTabState::setMessage(const QString &message) {
    if (message == _message)
        return;
    _message = message;
    emit messageChanged();
}

// Only a completely empty field is filled, so a number already typed is kept. The test does not
// trim: a field holding a single space counts as filled.
void FeedbackTabState::offerPhone(const QString &phone) {
    if (_phone.isEmpty())
        setPhone(phone);
}

void FeedbackTabState::pickScreenshots() {
    runDetached(_pickFeedbackScreenshots(), QStringLiteral("Error picking screenshots: "));
}

// Picker errors end here with a log entry and no notice, and the list stays as it was.
QCoro::Task<> FeedbackTabState::_pickFeedbackScreenshots() {
    QPointer<FeedbackTabState> self(this);
    QStringList chosen;
    // Named: this compiler mishandles braced temporaries that live across a co_await.
    const QStringList extensions = QString::fromLatin1("jpg jpeg png webp bmp").split(u' ');
    try {
        chosen = co_await Platform::service<platform::Pickers>().pickFiles(QStringLiteral("images"), extensions);
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("Error picking screenshots: ") + errorText(e);
        co_return;
    }
    // `self` has to be tested first: _dashboard is reached through this object, which may have
    // been destroyed while the picker was open. An empty result, such as a cancelled picker,
    // changes nothing.
    if (self && !chosen.isEmpty() && _dashboard.isShown())
        addScreenshots(chosen);
}

// The limit is checked before each append, so the surplus is dropped from the end of the
// selection. With 4 files held and 3 picked, the first is added and the other two are ignored. The
// signal is sent once per batch, and not at all when the list was already full. The same path may
// appear twice.
void FeedbackTabState::addScreenshots(const QStringList &paths) {
    const qsizetype before = _feedbackScreenshots.size();
    for (const QString &path : paths)
        if (_feedbackScreenshots.size() < maxScreenshots)
            _feedbackScreenshots << path;
    if (_feedbackScreenshots.size() != before)
        emit screenshotsChanged();
}

// The index comes from the view, so a value outside the list is ignored instead of reaching
// removeAt(), which requires a valid one.
void FeedbackTabState::removeScreenshot(int index) {
    if (index < 0 || index >= _feedbackScreenshots.size())
        return;
    _feedbackScreenshots.removeAt(index);
    emit screenshotsChanged();
}

void FeedbackTabState::setSubmitting(bool submitting) {
    if (submitting == _isSubmittingFeedback)
        return;
    _isSubmittingFeedback = submitting;
    emit submittingChanged();
}

void FeedbackTabState::submit() {
    // The disabled button is the guard; a click that slips through changes nothing.
    if (_isSubmittingFeedback)
        return;
    runDetached(_submitFeedback(), QStringLiteral("FeedbackTab _submitFeedback error: "));
}

QCoro::Task<> FeedbackTabState::_submitFeedback() {
    QPointer<FeedbackTabState> self(this);
    // Local copies fix what is sent: edits or a category change made during the wait do not reach
    // the documents. Trimming also makes input of spaces alone count as empty in the checks below.
    const QString message = _message.trimmed();
    const QString phone = _phone.trimmed();
    const QString category = _feedbackCategory;
    // The lambda captures a bare `this`, which holds because it is called only before the first
    // co_await.
    const auto warn = [this](const QString &text) { _dashboard.navigator().showNotice(text, Navigator::Warning, 4000); };
    // The phone is mandatory for contact requests alone. With both fields empty, only this warning
    // appears, because it returns before the message check.
    if (category == contactDev && phone.isEmpty()) {
        warn(QStringLiteral("कृपया अपना 10 अंकों का मोबाइल नंबर दर्ज करें ताकि डेवलपर आपसे संपर्क कर सकें"));
        co_return;
    }
    if (message.isEmpty()) {
        warn(emptyMessageWarnings(category));
        co_return;
    }
    // Raised only after validation, so a rejected form stays usable, and before the first
    // co_await, so a second submit() during the wait returns at once.
    setSubmitting(true);
    try {
        std::optional<platform::CloudUser> user;
        if (Platform::has<platform::AccountService>())
            user = Platform::service<platform::AccountService>().currentUser();
        const QString pairedUid = _dashboard.pairedUid();
        const QString pairedEmail = _dashboard.pairedEmail();
        // The paired account wins over the signed-in user, and a fixed name stands in when neither
        // has an id. With no paired uid and a user uid of "u1", the result is "u1".
        const QString userId = !pairedUid.isEmpty()            ? pairedUid
                               : user && !user->uid.isEmpty() ? user->uid
                                                              : QStringLiteral("desktop_user");
        // The order differs from the id: the user's display name comes first, then the paired
        // e-mail.
        const QString userName = user && !user->displayName.isEmpty() ? user->displayName
                                 : !pairedEmail.isEmpty()             ? pairedEmail
                                                                      : QStringLiteral("Kelvaro Desktop User");
        const QString userEmail = !pairedEmail.isEmpty() ? pairedEmail : user ? user->email : QString();
        QStringList names;
        // Only the last path component is kept: "/home/a/shot.png" becomes "shot.png".
        for (const QString &path : _feedbackScreenshots)
            names << QFileInfo(path).fileName();
        const bool isContact = category == contactDev;

        auto &store = Platform::service<platform::DocumentStoreClient>();
        const FieldMap feedbackFields{
            {docs::field(field::userId), userId},
            {docs::field(field::userName), userName},
            {docs::field(field::userEmail), userEmail},
            {docs::field(field::userPhone), phone},
            {docs::field(field::category), category},
            {docs::field(field::categoryTitle), _getFeedbackCategoryTitle(category)},
            {docs::field(field::isBusinessLead), isContact},
            {docs::field(field::message), message},
            {docs::field(field::screenshotCount), qint64(names.size())},
            {docs::field(field::screenshotNames), names},
            {docs::field(field::clientType), QStringLiteral("desktop")},
            {docs::field(field::platform), platformName()},
            {docs::field(field::appVersion), QString::fromLatin1(appVersion)},
            {docs::field(field::createdAt), ServerTimestamp{}},
            {docs::field(field::status), isContact ? QStringLiteral("lead_new") : QStringLiteral("new")},
        };
        // Offline the message stays queued and goes out with the next connection: sent, as far
        // as the surveyor is concerned.
        co_await common::applyWithin(docs::feedback(store).newDocument().set(feedbackFields), sendWaitLimit);
        // The second document has its own try block because the first write has already gone
        // through. A failure here is logged and the request still counts as sent; letting it reach
        // the outer handler would show an error and invite a duplicate.
        if (isContact) {
            try {
                // The phone is non-empty here thanks to the check at the top. Phone "123" and
                // message "Portal" give "123 - Portal" in the combined field. Unlike the feedback
                // document, `platform` holds "desktop" and not the operating system.
                const FieldMap contactFields{
                    {docs::field(field::userId), userId},
                    {docs::field(field::userName), userName},
                    {docs::field(field::userEmail), userEmail},
                    {docs::field(field::phoneNumber), phone},
                    {docs::field(field::phoneAndReason), phone + QStringLiteral(" - ") + message},
                    {docs::field(field::purpose), message},
                    {docs::field(field::screenshotCount), qint64(names.size())},
                    {docs::field(field::screenshotNames), names},
                    {docs::field(field::type), QStringLiteral("business_lead")},
                    {docs::field(field::platform), QStringLiteral("desktop")},
                    {docs::field(field::createdAt), ServerTimestamp{}},
                    {docs::field(field::status), QStringLiteral("pending")},
                };
                // This wait has its own limit, so a contact request can keep the form busy for 10
                // + 10 = 20 seconds.
                co_await common::applyWithin(docs::creatorContacts(store).newDocument().set(contactFields),
                                             sendWaitLimit);
            } catch (const std::exception &e) {
                qCWarning(lcApp).noquote() << QStringLiteral("creator_contacts secondary write error: ") + errorText(e);
            }
        }
        if (!self || !_dashboard.isShown())
            co_return;
        setSubmitting(false);
        // Only the message and screenshots are reset; the phone and category stay for a further
        // message.
        setMessage(QString());
        if (!_feedbackScreenshots.isEmpty()) {
            _feedbackScreenshots.clear();
            emit screenshotsChanged();
        }
        emit successDialogRequested(isContact);
    } catch (const std::exception &e) {
        if (!self || !_dashboard.isShown())
            co_return;
        // Message and screenshots are left in place, so the user can send again without retyping.
        setSubmitting(false);
        _dashboard.navigator().showNotice(QStringLiteral("सुझाव भेजने में त्रुटि: ") + errorText(e), Navigator::Failure);
    }
}

} // namespace kelvaro::app
