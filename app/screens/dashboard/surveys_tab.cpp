/*
 * Turns the account's live survey query into searchable cards that also tell how much of each
 * survey is on this PC. An answer from the listener replaces _all; recount() then adds the local
 * file counts and the files still waiting in the cloud, and refilter() hands the cards that pass
 * the search and the filter to the list model, which applies them as row changes. A new search
 * runs only refilter(), while a change in the media index or the sync service starts at recount().
 * _querySerial ties the listener's callbacks to the query they were opened for: openQuery() and
 * stop() raise it, so late answers are dropped.
 */
#include "screens/dashboard/surveys_tab.h"

#include "screens/dashboard/dashboard_context.h"
#include "services/media_index.h"
#include "services/pairing_service.h"
#include "services/storage_settings_service.h"
#include "services/sync_service.h"

#include "kelvaro/common/cloud_documents.h"
#include "kelvaro/common/pairing.h"
#include "kelvaro/common/path_rules.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"

#include <QDir>
#include <QLocale>
#include <QPointer>

namespace kelvaro::app {

using platform::DocumentSnapshot;
using platform::Platform;
namespace docs = common::documents;
namespace field = common::documents::fields;

namespace {

QString withoutSpaces(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (!c.isSpace())
            out += c;
    return out;
}

// A field of another type than expected counts as missing: one odd record must not hide
// the list.
template<typename T, typename Read>
std::optional<T> tolerant(Read read) {
    // Only the type error becomes nullopt; any other exception passes on to the caller.
    try {
        return read();
    } catch (const platform::FieldTypeError &) {
        return std::nullopt;
    }
}

} // namespace

// Fills only what the cloud record holds. The counts of local files keep their zero defaults until
// recount() sets them, so a fresh card reads as OnPc::Nothing.
SurveyCardData SurveyCardData::fromSnapshot(const DocumentSnapshot &snapshot) {
    SurveyCardData card;
    card.surveyId = snapshot.id();
    const auto text = [&snapshot](const char *name) {
        return tolerant<QString>([&] { return snapshot.getString(docs::field(name)); });
    };
    const auto number = [&snapshot](const char *name) {
        return tolerant<qint64>([&] { return snapshot.getInteger(docs::field(name)); });
    };
    // Kept optional so that a missing plate differs from an empty one: only the missing one is
    // shown as "N/A", and that placeholder never gets into the search texts.
    const std::optional<QString> vehicle = text(field::vehicleNumber);
    const QString owner = text(field::ownerName).value_or(QString());
    card.vehicleNumber = vehicle ? vehicle->toUpper() : QStringLiteral("N/A");
    card.ownerName = owner.trimmed();
    card.photoCount = number(field::photoCount).value_or(0);
    card.videoCount = number(field::videoCount).value_or(0);
    // A stored total wins even when it differs from the sum. Without one, 3 photos and 2 videos
    // give 5.
    card.totalCount = number(field::totalMediaCount).value_or(card.photoCount + card.videoCount);
    const auto created = tolerant<platform::Timestamp>([&] { return snapshot.getTimestamp(docs::field(field::createdAt)); });
    if (created)
        card.dateText = formatDate(created->toLocalDateTime());
    card.searchVehicle = vehicle.value_or(QString()).toLower();
    card.searchOwner = owner.toLower();
    // Built from the lower-cased text, so "MH 12 CD 5678" becomes "mh12cd5678".
    card.searchPlate = withoutSpaces(card.searchVehicle);
    return card;
}

// The locale is fixed, so month names and the day-half marker don't follow the PC's language. With
// the marker in the format, hh counts to twelve: 14:07 is shown as "02:07 PM".
QString SurveyCardData::formatDate(const QDateTime &local) {
    // "AP": the upper-case marker ("PM"); Qt's "a" would be "pm".
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(local, QStringLiteral("dd MMM yyyy, hh:mm AP"));
}

// The query must come lower-cased, as setSearchText() stores it, because the comparisons are
// case-sensitive against lower-cased texts. An empty query matches every card.
bool SurveyCardData::matches(const QString &query) const {
    if (query.isEmpty() || searchVehicle.contains(query) || searchOwner.contains(query))
        return true;
    // The phone sends plates with and without spaces: "mh 12" finds "MH12CD5678" and back.
    const QString plateQuery = withoutSpaces(query);
    // A query of nothing but spaces shrinks to an empty string here, and contains() is true for
    // that; the check keeps it from matching by plate.
    return !plateQuery.isEmpty() && searchPlate.contains(plateQuery);
}

bool SurveyCardData::isUnnamed() const {
    return ownerName.isEmpty() && (vehicleNumber.trimmed().isEmpty() || vehicleNumber == QLatin1String("N/A"));
}

// recount() and attributeEarlierFiles() both use this name to tie a folder on disk to its survey,
// so a change in how it is built must hold for both.
QString SurveyCardData::folderName() const {
    return StorageSettingsService::buildFolderName(vehicleNumber, ownerName, surveyId);
}

// With a total of 5: 5 here and 0 in the cloud is All, 5 here and 1 in the cloud is Some, 0 here
// and 2 in the cloud is Some. A survey that counts no files but has some here is also Some, never
// All.
SurveyCardData::OnPc SurveyCardData::onPc() const {
    if (filesHere == 0 && inCloud == 0)
        return OnPc::Nothing;
    // Every file the survey counts is here, and none is still coming.
    return totalCount > 0 && filesHere >= totalCount && inCloud == 0 ? OnPc::All : OnPc::Some;
}

QString SurveyCardData::pcText() const {
    switch (onPc()) {
    case OnPc::Nothing: return {};
    case OnPc::All: return QStringLiteral("सब PC पर (All on PC)");
    case OnPc::Some: return QStringLiteral("%1 / %2 PC पर").arg(filesHere).arg(totalCount);
    }
    return {};
}

QString SurveyCardData::cloudText() const {
    return inCloud > 0 ? QStringLiteral("%1 क्लाउड में (in the cloud)").arg(inCloud) : QString();
}

QString SurveyCardData::foldersText() const { return folders > 1 ? QStringLiteral("%1 फ़ोल्डर").arg(folders) : QString(); }

QString SurveyCardData::unmatchedText() const {
    if (unmatched <= 0)
        return {};
    return unmatched == 1 ? QStringLiteral("1 फ़ाइल किसी सर्वे से नहीं जुड़ी (not matched to a survey)")
                          : QStringLiteral("%1 फ़ाइलें किसी सर्वे से नहीं जुड़ीं (not matched to a survey)").arg(unmatched);
}

namespace {

// Empty parts are dropped before joining, so an absent text leaves no blank line or doubled
// separator.
QString joined(std::initializer_list<QString> parts, QStringView separator) {
    QStringList kept;
    for (const QString &part : parts)
        if (!part.isEmpty())
            kept << part;
    return kept.join(separator);
}

} // namespace

// In the All state the words of pcText() are left out, as the tick stands for them. cloudText()
// needs no place there either: All requires inCloud to be 0.
QString SurveyCardData::pcLines() const {
    if (onPc() == OnPc::All)
        return joined({foldersText(), unmatchedText()}, u"\n");
    return joined({pcText(), cloudText(), foldersText(), unmatchedText()}, u"\n");
}

// Unlike pcLines(), this keeps pcText() in the All state too, since a screen reader's user gets no
// tick.
QString SurveyCardData::pcSummary() const { return joined({pcText(), cloudText(), foldersText(), unmatchedText()}, u" · "); }

SurveyListModel::SurveyListModel(QObject *parent) : QAbstractListModel(parent) {}

// The list is flat: a valid parent is a row, and rows have no children.
int SurveyListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(_cards.size()); }

QVariant SurveyListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= _cards.size())
        return {};
    const SurveyCardData &card = _cards[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case VehicleNumberRole: return card.vehicleNumber;
    case SurveyIdRole: return card.surveyId;
    case OwnerNameRole: return card.ownerName;
    case DateTextRole: return card.dateText;
    case PhotoTextRole: return QString::number(card.photoCount) + QStringLiteral(" फोटो");
    case VideoTextRole: return QString::number(card.videoCount) + QStringLiteral(" वीडियो");
    case TotalTextRole: return QStringLiteral("कुल: ") + QString::number(card.totalCount);
    case SurveyLineRole: return card.isUnnamed() ? QStringLiteral("Survey ID: ") + card.surveyId : QString();
    // OnPc is not declared to Qt's meta-object system, so the view gets plain numbers: 0 Nothing,
    // 1 Some, 2 All. Reordering the enum changes what the view sees.
    case OnPcRole: return int(card.onPc());
    case PcTextRole: return card.pcText();
    case PcLinesRole: return card.pcLines();
    case PcSummaryRole: return card.pcSummary();
    }
    return {};
}

QHash<int, QByteArray> SurveyListModel::roleNames() const {
    // The view reaches the roles by these names; a new role needs an entry here as well as a case
    // in data().
    return {{SurveyIdRole, "surveyId"},   {VehicleNumberRole, "vehicleNumber"}, {OwnerNameRole, "ownerName"},
            {DateTextRole, "dateText"},   {PhotoTextRole, "photoText"},         {VideoTextRole, "videoText"},
            {TotalTextRole, "totalText"}, {SurveyLineRole, "surveyLine"},       {OnPcRole, "onPc"},
            {PcTextRole, "pcText"},       {PcLinesRole, "pcLines"},             {PcSummaryRole, "pcSummary"}};
}

// The pointer leads into _cards and holds only until the next apply().
const SurveyCardData *SurveyListModel::at(int row) const {
    return row >= 0 && row < _cards.size() ? &_cards[row] : nullptr;
}

// Turns the shown rows into the given list step by step, with the survey id as a row's identity;
// each id is expected once in cards. Shown A B C and new C A D: B is removed, C moves from row 1
// to row 0, A is then in place, and D is inserted at row 2.
void SurveyListModel::apply(const QList<SurveyCardData> &cards) {
    const int before = int(_cards.size());
    const auto indexOfId = [this](const QString &id, qsizetype from) -> qsizetype {
        for (qsizetype i = from; i < _cards.size(); ++i)
            if (_cards[i].surveyId == id)
                return i;
        return -1;
    };
    const auto inNew = [&cards](const QString &id) {
        return std::any_of(cards.begin(), cards.end(), [&id](const SurveyCardData &c) { return c.surveyId == id; });
    };
    // Bottom up, so a removal doesn't shift the rows still to be checked.
    for (int row = int(_cards.size()) - 1; row >= 0; --row) {
        if (!inNew(_cards[row].surveyId)) {
            beginRemoveRows({}, row, row);
            _cards.removeAt(row);
            endRemoveRows();
        }
    }
    for (int row = 0; row < cards.size(); ++row) {
        const SurveyCardData &card = cards[row];
        if (row < _cards.size() && _cards[row].surveyId == card.surveyId) {
            // The id is the same but the contents may differ; the dataChanged at the end tells the
            // view.
            _cards[row] = card;
            continue;
        }
        // Rows above this one are already settled, so the search starts here.
        const qsizetype found = indexOfId(card.surveyId, row);
        if (found >= 0) {
            // found is always greater than row, since the card at row was just seen to differ. For
            // such an upward move Qt's destination row is the final row itself; a downward move
            // would need one more.
            beginMoveRows({}, int(found), int(found), {}, row);
            _cards.move(found, row);
            endMoveRows();
            // The moved row still carries the old contents.
            _cards[row] = card;
        } else {
            beginInsertRows({}, row, row);
            _cards.insert(row, card);
            endInsertRows();
        }
    }
    // Cards are replaced without comparing their fields, so every row is reported, with no role
    // list, which means all roles.
    if (!_cards.isEmpty())
        emit dataChanged(index(0), index(int(_cards.size()) - 1));
    // Compares the net size: one row removed and one inserted leave the count as it was, and no
    // signal goes out.
    if (int(_cards.size()) != before)
        emit countChanged();
}

SurveysTabState::SurveysTabState(DashboardContext &dashboard)
    : QObject(&dashboard), _dashboard(dashboard), _model(this) {
    // The files of earlier versions are looked for once the list and the media root settle.
    _attributionDelay.setSingleShot(true);
    // Each start() begins the second anew, so a burst of changes leads to one pass after the last
    // of them.
    _attributionDelay.setInterval(1000);
    connect(&_attributionDelay, &QTimer::timeout, this, &SurveysTabState::attributeEarlierFiles);
    _recheckDelay.setSingleShot(true);
    _recheckDelay.setInterval(500);
    connect(&_recheckDelay, &QTimer::timeout, this, [this] {
        // The batch is copied and cleared before the recheck starts, so cards that come into view
        // meanwhile gather for the next one.
        const QStringList surveys(_recheckWanted.cbegin(), _recheckWanted.cend());
        _recheckWanted.clear();
        runDetached(MediaIndex::instance().recheck(surveys), QStringLiteral("SurveysTab recheck error: "));
    });
    connect(&dashboard, &DashboardContext::mediaDirectoryChanged, this, [this] {
        // The unmatched counts are looked up by a path under the media root, so a new root calls
        // for new counts.
        recount();
        _attributionDelay.start();
    });
    // The account may become known after the tab opened (sign-in state, stored pairing).
    connect(&dashboard, &DashboardContext::pairedInfoChanged, this, [this] {
        // The serial is 0 until start() has run. Comparing accounts keeps a repeated signal from
        // emptying the list and asking again for the same account.
        if (_querySerial > 0 && _dashboard.isShown() && _dashboard.accountId() != _queryAccount)
            openQuery();
    });
    // A query refused before the sign-in stays refused: the new sign-in asks again.
    connect(&dashboard, &DashboardContext::signInChanged, this, [this] {
        // No comparison of accounts here: the same account may get another answer after a new
        // sign-in.
        if (_querySerial > 0 && _dashboard.isShown())
            openQuery();
    });
}

void SurveysTabState::start() {
    openQuery();
    // Whatever is filed, found gone or left in the cloud changes the cards at once.
    connect(&MediaIndex::instance(), &MediaIndex::changed, this, &SurveysTabState::recount);
    connect(&DesktopSyncService::instance(), &DesktopSyncService::pendingChanged, this, &SurveysTabState::recount);
}

// Raising the serial makes a callback that still arrives return at once. The disconnect calls undo
// the connections made in start(). The cards stay in _all until openQuery() clears them.
void SurveysTabState::stop() {
    _query.remove();
    ++_querySerial;
    disconnect(&MediaIndex::instance(), nullptr, this, nullptr);
    disconnect(&DesktopSyncService::instance(), nullptr, this, nullptr);
}

// Computes the local part of every card afresh, so it can run at any time and in any number.
void SurveysTabState::recount() {
    QStringList ids;
    for (const SurveyCardData &card : std::as_const(_all))
        ids << card.surveyId;
    QHash<QString, MediaIndex::SurveyFiles> files;
    try {
        // When this throws, files stays empty: the cards show nothing filed here, but the cloud
        // counts and the filter still go on.
        files = MediaIndex::instance().surveyFiles(ids);
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("SurveysTab media index error: ") + kelvaro::errorText(e);
    }
    const QHash<QString, int> pending = DesktopSyncService::instance().pendingBySurvey();
    const QHash<QString, int> &unmatched = MediaIndex::instance().unattributed();
    const QString root = _dashboard.mediaDirectory();
    QHash<QString, QStringList> watched;
    for (SurveyCardData &card : _all) {
        // A survey the index doesn't know gets an empty entry, which sets its earlier counts back
        // to zero.
        const MediaIndex::SurveyFiles here = files.value(card.surveyId);
        card.filesHere = here.files;
        card.folders = int(here.folders.size());
        card.mainFolder = here.mainFolder;
        card.inCloud = pending.value(card.surveyId);
        // The key is the full path of the survey's folder, so without a media root there is
        // nothing to look up.
        card.unmatched = root.isEmpty() ? 0 : unmatched.value(root + u'/' + card.folderName());
        // Several surveys can have files in one folder, so each folder keeps a list of ids.
        for (const QString &folder : here.folders)
            watched[folder] << card.surveyId;
    }
    // A file deleted or moved away by hand stops counting while its card is on screen.
    MediaIndex::instance().watch(watched);
    // The counts decide which cards are incomplete, so the filter has to run again after them.
    refilter();
}

void SurveysTabState::attributeEarlierFiles() {
    const QString root = _dashboard.mediaDirectory();
    if (root.isEmpty() || _all.isEmpty())
        return;
    // Surveys whose plate and owner lead to the same folder name are gathered under it, so the
    // index gets every candidate for that folder.
    QHash<QString, QStringList> owners;
    for (const SurveyCardData &card : std::as_const(_all))
        owners[card.folderName()] << card.surveyId;
    runDetached(MediaIndex::instance().attributeEarlierFiles(root, owners), QStringLiteral("SurveysTab attribution error: "));
}

void SurveysTabState::cardShown(int row) {
    const SurveyCardData *card = _model.at(row);
    if (!card || card->filesHere == 0)
        return;
    // A card that stays on screen is looked at again by the folder watch, not by every redraw.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A survey asked for at 10,000 ms is skipped at 14,000 and accepted again at 15,000. The time
    // is noted when the recheck is requested, not when it is done.
    if (now - _recheckedAt.value(card->surveyId, 0) < 5000)
        return;
    _recheckedAt.insert(card->surveyId, now);
    _recheckWanted.insert(card->surveyId);
    _recheckDelay.start();
}

// The order matters: a missing account outranks an error, and an error outranks results already
// loaded. Only openQuery() clears _error.
SurveysTabState::ViewState SurveysTabState::viewState() const {
    if (_queryAccount.isEmpty())
        return NoAccount;
    if (_error)
        return Failed;
    return _loaded ? Results : Loading;
}

void SurveysTabState::openQuery() {
    _query.remove();
    // Remembered for the life of the query: the callbacks report on this account, and
    // pairedInfoChanged compares against it.
    _queryAccount = _dashboard.accountId();
    // As the pairing's owner says: asked as the account itself, a refusal is the account's.
    const bool asAccount = !_queryAccount.isEmpty() && PairingService::instance().cloudAccount() == _queryAccount;
    // Answers to an earlier query (given for an earlier sign-in) count no more.
    const quint64 serial = ++_querySerial;
    // Everything from the former query is cleared before the check for an account, so a tab
    // without one shows no cards of the account before it.
    _loaded = false;
    _error.reset();
    _all.clear();
    refilter();
    emit viewStateChanged();
    if (_queryAccount.isEmpty())
        return;
    // The callbacks may outlive this object; the QPointer is null by then, and they check it
    // before touching a member.
    QPointer<SurveysTabState> self(this);
    try {
        _query = docs::surveysOf(Platform::service<platform::DocumentStoreClient>(), _queryAccount)
                     .listen(
                         [self, serial](const platform::QuerySnapshot &snapshot) {
                             if (!self || self->_querySerial != serial)
                                 return;
                             QList<SurveyCardData> cards;
                             for (const DocumentSnapshot &document : snapshot.documents())
                                 cards << SurveyCardData::fromSnapshot(document);
                             // Compares ids and folder names in order. A changed photo count alone
                             // doesn't start another attribution pass, but a corrected owner name
                             // that changes the folder name does.
                             const bool sameSurveys = cards.size() == self->_all.size() &&
                                                      std::equal(cards.cbegin(), cards.cend(), self->_all.cbegin(),
                                                                 [](const SurveyCardData &a, const SurveyCardData &b) {
                                                                     return a.surveyId == b.surveyId && a.folderName() == b.folderName();
                                                                 });
                             self->_all = cards;
                             // The store's own answer (not the cache's) says the cloud takes the account.
                             if (!snapshot.fromCache())
                                 PairingService::instance().reportCloudAnswer(self->_queryAccount);
                             // Read before the flag is set, so viewStateChanged goes out only for
                             // the query's first answer; later ones reach the view through
                             // recount().
                             const bool wasLoaded = self->_loaded;
                             self->_loaded = true;
                             // The new cards came from the snapshot with zero local counts, so
                             // this must follow even when the surveys are the same.
                             self->recount();
                             if (!sameSurveys)
                                 self->_attributionDelay.start();
                             if (!wasLoaded)
                                 emit self->viewStateChanged();
                         },
                         [self, serial, asAccount](const platform::DocumentStoreError &error) {
                             if (!self || self->_querySerial != serial)
                                 return;
                             // Set first, because isPermissionError() reads its text.
                             self->_error = error.message();
                             // Refused while signed in as the account itself: the cloud refuses the account.
                             if (self->isPermissionError() && asAccount)
                                 PairingService::instance().reportCloudRefusal(self->_queryAccount);
                             emit self->viewStateChanged();
                         });
    } catch (const std::exception &e) {
        _error = kelvaro::errorText(e);
        emit viewStateChanged();
    }
}

// With incompleteOnly set, cards in the Nothing state stay along with Some; only All is hidden.
// resultChanged is sent even when no row changes, since the empty texts also depend on _all and
// the filters.
void SurveysTabState::refilter() {
    QList<SurveyCardData> shown;
    for (const SurveyCardData &card : std::as_const(_all))
        if (card.matches(_searchQuery) && (!_incompleteOnly || card.onPc() != SurveyCardData::OnPc::All))
            shown << card;
    _model.apply(shown);
    emit resultChanged();
}

// The raw text is compared and kept, so a trailing space stays in the box, while the query is
// normalised: " MH 12 " searches for "mh 12".
void SurveysTabState::setSearchText(const QString &text) {
    if (text == _searchText)
        return;
    _searchText = text;
    _searchQuery = text.trimmed().toLower();
    emit searchChanged();
    refilter();
}

void SurveysTabState::setIncompleteOnly(bool only) {
    if (only == _incompleteOnly)
        return;
    _incompleteOnly = only;
    emit searchChanged();
    refilter();
}

// Clears only the text; the incomplete filter stays as set.
void SurveysTabState::clearSearch() { setSearchText(QString()); }

void SurveysTabState::retry() { openQuery(); }

void SurveysTabState::rePair() { _dashboard.rePair(); }

// The row counts within the filtered model, not within _all.
void SurveysTabState::openFolder(int row) {
    const SurveyCardData *card = _model.at(row);
    if (!card)
        return;
    if (!card->mainFolder.isEmpty()) {
        runDetached(StorageSettingsService::instance().openFolder(card->mainFolder), QStringLiteral("SurveysTab open folder error: "));
        return;
    }
    // Nothing filed yet: the folder the survey's files will go to, made now.
    const QString folder = StorageSettingsService::buildFolderName(card->vehicleNumber, card->ownerName, card->surveyId);
    runDetached(StorageSettingsService::instance().openDirectoryInExplorer(folder), QStringLiteral("SurveysTab open folder error: "));
}

// A search outranks the incomplete filter. With the filter on but no surveys at all, the general
// text is used.
QString SurveysTabState::emptyTitle() const {
    if (!_searchQuery.isEmpty())
        return QStringLiteral("कोई सर्वे नहीं मिला");
    // Surveys there are, but every one is on this PC.
    if (_incompleteOnly && !_all.isEmpty())
        return QStringLiteral("कोई अधूरा सर्वे नहीं (No incomplete surveys)");
    return QStringLiteral("अभी तक कोई सर्वे नहीं है");
}

// Tests the same conditions in the same order as emptyTitle(), so title and text belong together.
QString SurveysTabState::emptyText() const {
    if (!_searchQuery.isEmpty())
        return QStringLiteral("कृपया गाड़ी नंबर या नाम दोबारा जांचें");
    if (_incompleteOnly && !_all.isEmpty())
        return QStringLiteral("सूची के सभी सर्वे इस PC पर हैं (Every listed survey is on this PC)");
    return QStringLiteral("मोबाइल ऐप से नया सर्वे शुरू करें, वो यहाँ तुरंत दिखाई देगा।");
}

} // namespace kelvaro::app
