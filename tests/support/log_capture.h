#pragma once

#include <QString>
#include <QStringList>

namespace kelvaro::test {

// Collects the log messages written while it exists ("category: message"), and still
// passes them on to the previous handler.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    // Lines whose message starts with the prefix.
    QStringList linesStartingWith(const QString &prefix) const;
    int indexOf(const QString &prefix) const;
    void clear();
};

} // namespace kelvaro::test
