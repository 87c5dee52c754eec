#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace kelvaro::test {

// A Secret Service of the test's own, as a desktop's keyring provides one: a private session
// bus with gnome-keyring's secrets component on it, its login keyring unlocked with a
// password handed over on standard input. Both processes end with the object.
class SecretService {
public:
    SecretService() = default;
    ~SecretService() { stop(); }
    SecretService(const SecretService &) = delete;
    SecretService &operator=(const SecretService &) = delete;

    // False, with the reason in error(), when a piece is missing or does not come up.
    bool start();
    void stop();
    // What a program needs in DBUS_SESSION_BUS_ADDRESS to reach it.
    QString busAddress() const { return _address; }
    QString error() const { return _error; }

private:
    QTemporaryDir _home;
    QProcess _bus;
    QProcess _keyring;
    QString _address;
    QString _error;
};

} // namespace kelvaro::test
