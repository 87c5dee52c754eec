#pragma once

#include <chrono>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

namespace kelvaro::app {

class DashboardContext;

// The feedback tab: a suggestion, a bug report or a request to contact the developers,
// sent as a cloud document (a contact request also as a second one). Screenshots are picked
// but only their number and names are sent.
class FeedbackTabState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the dashboard")
    Q_PROPERTY(QString category READ category WRITE setCategory NOTIFY categoryChanged)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY categoryChanged)
    Q_PROPERTY(QString headerText READ headerText NOTIFY categoryChanged)
    Q_PROPERTY(QString phoneLabel READ phoneLabel NOTIFY categoryChanged)
    Q_PROPERTY(QString phoneHelp READ phoneHelp NOTIFY categoryChanged)
    Q_PROPERTY(QString descriptionLabel READ descriptionLabel NOTIFY categoryChanged)
    Q_PROPERTY(QString descriptionHint READ descriptionHint NOTIFY categoryChanged)
    Q_PROPERTY(QString attachmentLabel READ attachmentLabel NOTIFY categoryChanged)
    Q_PROPERTY(QString sendText READ sendText NOTIFY categoryChanged)
    Q_PROPERTY(bool phoneRequired READ phoneRequired NOTIFY categoryChanged)
    Q_PROPERTY(QString phone READ phone WRITE setPhone NOTIFY phoneChanged)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(QStringList screenshots READ screenshots NOTIFY screenshotsChanged)
    Q_PROPERTY(bool isSubmitting READ isSubmitting NOTIFY submittingChanged)
public:
    static constexpr int maxScreenshots = 5;
    static constexpr const char *appVersion = "1.0.0";
    // How long sending waits for the store before the message counts as queued.
    static constexpr std::chrono::milliseconds sendWaitLimit{10000};

    explicit FeedbackTabState(DashboardContext &dashboard);

    QString category() const { return _feedbackCategory; }
    // Selecting the selected one again changes nothing; an unknown key is ignored.
    void setCategory(const QString &category);
    QString headerTitle() const;
    QString headerText() const;
    QString phoneLabel() const;
    QString phoneHelp() const;
    QString descriptionLabel() const;
    QString descriptionHint() const;
    QString attachmentLabel() const;
    QString sendText() const;
    bool phoneRequired() const { return _feedbackCategory == QLatin1String("contact_dev"); }
    QString phone() const { return _phone; }
    void setPhone(const QString &phone);
    QString message() const { return _message; }
    void setMessage(const QString &message);
    QStringList screenshots() const { return _feedbackScreenshots; }
    bool isSubmitting() const { return _isSubmittingFeedback; }

    // The paired account's phone, put into the phone field while that is empty.
    void offerPhone(const QString &phone);

    Q_INVOKABLE void pickScreenshots();
    Q_INVOKABLE void removeScreenshot(int index);
    Q_INVOKABLE void submit();

    static QString _getFeedbackCategoryTitle(const QString &category);
    // The platform this program runs on, as the feedback document names it.
    static QString platformName();
    QCoro::Task<> _pickFeedbackScreenshots();
    QCoro::Task<> _submitFeedback();
    // Adds picked files, in order, up to the limit.
    void addScreenshots(const QStringList &paths);

signals:
    void categoryChanged();
    void phoneChanged();
    void messageChanged();
    void screenshotsChanged();
    void submittingChanged();
    // The view shows the thank-you dialog; `contactRequest` picks its wording.
    void successDialogRequested(bool contactRequest);

private:
    void setSubmitting(bool submitting);

    DashboardContext &_dashboard;
    QString _feedbackCategory = QStringLiteral("suggestion");
    QString _phone;
    QString _message;
    QStringList _feedbackScreenshots;
    bool _isSubmittingFeedback = false;
};

} // namespace kelvaro::app
