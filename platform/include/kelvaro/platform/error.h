#pragma once

#include <QString>
#include <stdexcept>

namespace kelvaro {

// The one exception type the program throws; its text is what the debug log shows.
class Error : public std::runtime_error {
public:
    explicit Error(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// Text of any caught exception, for a log line.
inline QString errorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

} // namespace kelvaro
