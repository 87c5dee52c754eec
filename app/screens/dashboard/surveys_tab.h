#pragma once

#include "kelvaro/platform/documents.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <optional>

namespace kelvaro::app {

class DashboardContext;

// One survey as its card shows it.
struct SurveyCardData {
    QString surveyId;
    QString vehicleNumber; // as shown: upper-cased, "N/A" when the record has none
    QString ownerName;     // trimmed
    QString dateText;      // "" when the record has no date
    qint64 photoCount = 0;
    qint64 videoCount = 0;
    qint64 totalCount = 0;
    // What the search looks at: the raw texts, lower-cased.
    QString searchVehicle;
    QString searchOwner;
    QString searchPlate; // the vehicle number without spaces

    // What this computer holds of the survey.
    int filesHere = 0;    // files filed for it, whichever road they came by
    int inCloud = 0;      // files the phone left in the cloud that are not here yet
    int folders = 0;      // folders its files are in
    QString mainFolder;   // the folder with most of them (a full path)
    int unmatched = 0;    // files in its folder that no survey could be given

    // Nothing here and nothing coming; some of it; every file the survey counts.
    enum class OnPc { Nothing, Some, All };

    static SurveyCardData fromSnapshot(const platform::DocumentSnapshot &snapshot);
    static QString formatDate(const QDateTime &local);
    bool matches(const QString &query) const;
    // Neither plate nor owner to tell it by: the card names the survey identifier.
    bool isUnnamed() const;
    QString folderName() const;
    OnPc onPc() const;
    // "सब PC पर (All on PC)", "x / y PC पर", or "".
    QString pcText() const;
    // "k क्लाउड में (in the cloud)", or "".
    QString cloudText() const;
    // "2 फ़ोल्डर" when the files sit in more than one folder, or "".
    QString foldersText() const;
    QString unmatchedText() const;
    // The lines beside the plate under the tick (or in its place), one per line.
    QString pcLines() const;
    // The same words in one line, for the screen reader.
    QString pcSummary() const;
};

// The survey cards for the view; a new result or search is applied as row changes.
class SurveyListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the surveys tab")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        SurveyIdRole = Qt::UserRole + 1,
        VehicleNumberRole,
        OwnerNameRole,
        DateTextRole,
        PhotoTextRole,
        VideoTextRole,
        TotalTextRole,
        SurveyLineRole, // "Survey ID: ..." for a survey with neither plate nor owner, else ""
        OnPcRole,       // SurveyCardData::OnPc as an int
        PcTextRole,
        PcLinesRole,
        PcSummaryRole,
    };
    Q_ENUM(Role)

    explicit SurveyListModel(QObject *parent);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(_cards.size()); }

    void apply(const QList<SurveyCardData> &cards);
    const SurveyCardData *at(int row) const;

signals:
    void countChanged();

private:
    QList<SurveyCardData> _cards;
};

// The Surveys tab: the account's newest surveys, live, searchable by plate or owner.
class SurveysTabState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the dashboard")
    Q_PROPERTY(ViewState viewState READ viewState NOTIFY viewStateChanged)
    Q_PROPERTY(bool permissionError READ isPermissionError NOTIFY viewStateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY viewStateChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
    Q_PROPERTY(QString searchQuery READ searchQuery NOTIFY searchChanged)
    Q_PROPERTY(bool incompleteOnly READ incompleteOnly WRITE setIncompleteOnly NOTIFY searchChanged)
    Q_PROPERTY(kelvaro::app::SurveyListModel *surveys READ surveys CONSTANT)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY resultChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY resultChanged)
public:
    enum ViewState { NoAccount, Loading, Failed, Results };
    Q_ENUM(ViewState)

    explicit SurveysTabState(DashboardContext &dashboard);

    ViewState viewState() const;
    bool isPermissionError() const { return _error && _error->contains(QLatin1String("permission-denied")); }
    QString errorText() const { return _error.value_or(QString()); }
    QString searchText() const { return _searchText; }
    // Typed text, trimmed and lower-cased.
    QString searchQuery() const { return _searchQuery; }
    void setSearchText(const QString &text);
    // "अधूरे (Incomplete)": only the surveys not all on this PC, with the search.
    bool incompleteOnly() const { return _incompleteOnly; }
    void setIncompleteOnly(bool only);
    SurveyListModel *surveys() { return &_model; }
    QString emptyTitle() const;
    QString emptyText() const;

    void start();
    void stop();

    // The cross in the search box.
    Q_INVOKABLE void clearSearch();
    // "पुनः प्रयास करें (Retry)": the query opens anew.
    Q_INVOKABLE void retry();
    // "QR कोड से पुनः कनेक्ट करें (Re-Pair)": the pairing screen, nothing else touched.
    Q_INVOKABLE void rePair();
    // "फ़ोल्डर खोलें (Open Folder)" of the card in `row`: the folder with most of the survey's
    // files, or the survey's folder by the folder rule (made when missing) while none is here.
    Q_INVOKABLE void openFolder(int row);
    // A card came into view: its survey's files are looked at on the disk again.
    Q_INVOKABLE void cardShown(int row);

signals:
    void viewStateChanged();
    void searchChanged();
    void resultChanged();

private:
    void openQuery();
    void refilter();
    // What this computer holds of each listed survey: one grouped query, then the cards.
    void recount();
    void attributeEarlierFiles();

    DashboardContext &_dashboard;
    SurveyListModel _model;
    platform::ListenerRegistration _query;
    QString _queryAccount;
    quint64 _querySerial = 0; // of the query open now; 0 before the tab started
    bool _loaded = false;
    std::optional<QString> _error;
    QList<SurveyCardData> _all;
    QString _searchText;
    QString _searchQuery;
    bool _incompleteOnly = false;
    QTimer _attributionDelay;
    QTimer _recheckDelay;
    QSet<QString> _recheckWanted;
    QHash<QString, qint64> _recheckedAt;
};

} // namespace kelvaro::app
