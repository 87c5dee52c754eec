#include "dnssd_advertiser.h"

#include "kelvaro/platform/log.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QtEndian>

#include <chrono>
#include <coroutine>
#include <functional>
#include <utility>
#include <vector>

#include <dns_sd.h>

namespace kelvaro::platform {

namespace {

using namespace std::chrono_literals;

// How often a daemon that went away is looked for again.
constexpr auto retryInterval = 1s;
// The daemon answers once it has probed the name, normally within a second. Past this, start
// goes on and leaves the registration to the daemon, like a start that had its answer.
constexpr auto answerWait = 5s;

QString dnsSdError(DNSServiceErrorType code) {
    const auto text = [code] {
        switch (code) {
        case kDNSServiceErr_ServiceNotRunning: return "the DNS-SD daemon is not running";
        case kDNSServiceErr_NameConflict: return "the name is in use";
        case kDNSServiceErr_BadParam: return "invalid argument";
        case kDNSServiceErr_Invalid: return "invalid value";
        case kDNSServiceErr_NoMemory: return "out of memory";
        case kDNSServiceErr_Refused: return "refused by the daemon";
        default: return "DNS-SD error";
        }
    }();
    return QStringLiteral("%1 (%2)").arg(QLatin1String(text)).arg(code);
}

// The attributes as TXT record data, in the given order.
QByteArray txtRecord(const QList<std::pair<QByteArray, QByteArray>> &attributes) {
    TXTRecordRef txt;
    TXTRecordCreate(&txt, 0, nullptr);
    QString failure;
    for (const auto &[key, value] : attributes) {
        // An attribute is one string, "key=value", of at most 255 bytes.
        const DNSServiceErrorType error =
            key.size() + 1 + value.size() > 255
                ? DNSServiceErrorType(kDNSServiceErr_Invalid)
                : TXTRecordSetValue(&txt, key.constData(), uint8_t(value.size()), value.constData());
        if (error != kDNSServiceErr_NoError) {
            failure = QStringLiteral("cannot add the DNS-SD attribute \"%1\": %2").arg(QString::fromUtf8(key), dnsSdError(error));
            break;
        }
    }
    const QByteArray bytes(static_cast<const char *>(TXTRecordGetBytesPtr(&txt)), TXTRecordGetLength(&txt));
    TXTRecordDeallocate(&txt);
    if (!failure.isEmpty())
        throw Error(failure);
    return bytes;
}

// The daemon's answer to a registration, shared by the starts that wait for it. They are
// resumed through the event loop, never from inside a stop or the broadcast's destructor: a
// start resumed there could end (or replace) the very broadcast its caller is busy with. A
// resumed start touches only this answer, so it may come after the broadcast has gone.
struct Answer {
    QString failure; // empty once registered
    std::vector<std::coroutine_handle<>> waiters;
};

// Gives the failure text. Copies share the one answer, as g++ 12 copies an awaiter in co_await.
struct AwaitAnswer {
    std::shared_ptr<Answer> answer;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) const { answer->waiters.push_back(waiter); }
    QString await_resume() const { return answer->failure; }
};

} // namespace

// One service on the network: a registration with the daemon over its own connection, made
// again whenever the daemon comes back.
class DnsServiceBroadcast : public QObject, public DnsSdBroadcast {
    Q_OBJECT
public:
    explicit DnsServiceBroadcast(DnsSdService service) : _service(std::move(service)), _name(_service.name) {
        _retry.setSingleShot(true);
        _retry.setInterval(retryInterval);
        connect(&_retry, &QTimer::timeout, this, &DnsServiceBroadcast::registerAgain);
        _answerWait.setSingleShot(true);
        _answerWait.setInterval(answerWait);
        connect(&_answerWait, &QTimer::timeout, this, [this] {
            qCInfo(lcDnsSd).noquote() << QStringLiteral("DNS-SD daemon has not confirmed \"%1\" yet; going on").arg(_name);
            settle(QString());
        });
    }
    ~DnsServiceBroadcast() override {
        withdraw();
        settle(QStringLiteral("the DNS-SD service was withdrawn before it was registered"));
    }

    QCoro::Task<> ready() override {
        uint32_t version = 0;
        uint32_t size = sizeof(version);
        const DNSServiceErrorType error = DNSServiceGetProperty(kDNSServiceProperty_DaemonVersion, &version, &size);
        if (error == kDNSServiceErr_ServiceNotRunning)
            throw Error(QStringLiteral("the DNS-SD daemon is not running"));
        if (error != kDNSServiceErr_NoError)
            throw Error(QStringLiteral("cannot reach the DNS-SD daemon: %1").arg(dnsSdError(error)));
        co_return;
    }

    // Completes once the daemon has registered the service, or has not answered in time; a
    // name collision is resolved by the daemon renaming it.
    QCoro::Task<> start() override {
        if (!_ref) {
            _txt = txtRecord(_service.txt);
            if (const DNSServiceErrorType error = registerService(); error != kDNSServiceErr_NoError) {
                _wanted = false;
                throw Error(failureText(error));
            }
        }
        _wanted = true;
        if (_registered)
            co_return;
        if (!_answer) {
            _answer = std::make_shared<Answer>();
            _answerWait.start();
        }
        // Named, since g++ 12 destroys a temporary awaiter twice. Nothing of the broadcast after
        // this: an earlier waiter may have ended it.
        const AwaitAnswer answer{_answer};
        if (const QString failure = co_await answer; !failure.isEmpty())
            throw Error(failure);
    }

    QCoro::Task<> stop() override {
        _wanted = false;
        withdraw();
        settle(QStringLiteral("the DNS-SD service was stopped before it was registered"));
        co_return;
    }

private:
    QString failureText(DNSServiceErrorType error) const {
        if (error == kDNSServiceErr_ServiceNotRunning)
            return QStringLiteral("the DNS-SD daemon is not running");
        return QStringLiteral("cannot register the DNS-SD service \"%1\": %2").arg(_name, dnsSdError(error));
    }

    DNSServiceErrorType registerService() {
        DNSServiceRef ref = nullptr;
        // No flags: the daemon finds a free name by itself when ours is taken.
        const DNSServiceErrorType error = DNSServiceRegister(
            &ref, 0, kDNSServiceInterfaceIndexAny, _name.toUtf8().constData(), _service.type.toUtf8().constData(),
            nullptr, nullptr, qToBigEndian(_service.port), uint16_t(_txt.size()), _txt.constData(),
            &DnsServiceBroadcast::onRegistered, this);
        if (error != kDNSServiceErr_NoError)
            return error;
        _ref = ref;
        _notifier = std::make_unique<QSocketNotifier>(DNSServiceRefSockFD(ref), QSocketNotifier::Read);
        connect(_notifier.get(), &QSocketNotifier::activated, this, &DnsServiceBroadcast::processResult);
        return error;
    }

    void withdraw() {
        // The notifier goes first: the ref closes the socket it watches.
        _notifier.reset();
        if (_ref)
            DNSServiceRefDeallocate(std::exchange(_ref, nullptr));
        _registered = false;
        ++_generation;
    }

    // Finishes the starts that wait for the daemon's answer; an empty failure lets them complete.
    void settle(QString failure) {
        _answerWait.stop();
        const std::shared_ptr<Answer> answer = std::exchange(_answer, nullptr);
        if (!answer)
            return;
        answer->failure = std::move(failure);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [answer] {
                for (std::coroutine_handle<> waiter : std::exchange(answer->waiters, {}))
                    waiter.resume();
            },
            Qt::QueuedConnection);
    }

    // Reacts once the library's call has returned, and only while the registration it concerns
    // is still the current one.
    void later(std::function<void()> reaction) {
        QMetaObject::invokeMethod(
            this, [this, generation = _generation, reaction = std::move(reaction)] {
                if (generation == _generation)
                    reaction();
            },
            Qt::QueuedConnection);
    }

    void processResult() {
        const DNSServiceErrorType error = DNSServiceProcessResult(_ref);
        if (error == kDNSServiceErr_NoError)
            return;
        // The daemon closed the connection. Quiet the socket until that is handled outside this signal.
        _notifier->setEnabled(false);
        later([this, error] { connectionLost(error); });
    }

    static void DNSSD_API onRegistered(DNSServiceRef, DNSServiceFlags flags, DNSServiceErrorType error,
                                       const char *name, const char *, const char *, void *context) {
        auto *self = static_cast<DnsServiceBroadcast *>(context);
        if (error != kDNSServiceErr_NoError)
            return self->later([self, error] { self->giveUp(self->failureText(error)); });
        const bool added = flags & kDNSServiceFlagsAdd;
        self->later([self, added, registered = QString::fromUtf8(name)] { self->answered(added, registered); });
    }

    void answered(bool added, const QString &name) {
        if (!added) {
            _registered = false;
            qCInfo(lcDnsSd).noquote() << QStringLiteral("DNS-SD service \"%1\" is no longer registered").arg(_name);
            return;
        }
        if (!name.isEmpty() && name != _name) {
            qCInfo(lcDnsSd).noquote() << QStringLiteral("DNS-SD name \"%1\" is taken; using \"%2\"").arg(_name, name);
            _name = name;
        }
        _registered = true;
        qCInfo(lcDnsSd).noquote() << QStringLiteral("DNS-SD service \"%1\" is established").arg(_name);
        settle(QString());
    }

    // A start still waiting reports the failure; otherwise it is only logged.
    void giveUp(const QString &failure) {
        _wanted = false;
        withdraw();
        if (_answer)
            return settle(failure);
        qCWarning(lcDnsSd).noquote() << failure;
    }

    // The daemon quit or restarted, and our registration went with it.
    void connectionLost(DNSServiceErrorType error) {
        qCWarning(lcDnsSd).noquote() << QStringLiteral("DNS-SD connection for \"%1\" lost: %2").arg(_name, dnsSdError(error));
        withdraw();
        if (_wanted)
            _retry.start();
    }

    void registerAgain() {
        if (!_wanted || _ref)
            return;
        const DNSServiceErrorType error = registerService();
        if (error == kDNSServiceErr_ServiceNotRunning)
            return _retry.start();
        if (error != kDNSServiceErr_NoError)
            return giveUp(failureText(error));
        qCInfo(lcDnsSd).noquote() << QStringLiteral("DNS-SD daemon is back; registering \"%1\" again").arg(_name);
    }

    DnsSdService _service;
    QString _name; // as registered: the daemon renames it on a collision
    QByteArray _txt;
    DNSServiceRef _ref = nullptr;
    std::unique_ptr<QSocketNotifier> _notifier;
    bool _wanted = false;
    bool _registered = false;
    quint64 _generation = 0;
    std::shared_ptr<Answer> _answer;
    QTimer _retry;
    QTimer _answerWait;
};

std::unique_ptr<DnsSdBroadcast> DnsServiceAdvertiser::createBroadcast(DnsSdService service) {
    return std::make_unique<DnsServiceBroadcast>(std::move(service));
}

} // namespace kelvaro::platform

#include "dnssd_advertiser.moc"
