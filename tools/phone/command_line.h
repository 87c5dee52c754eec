#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace kelvaro::phone {

// The command line is wrong; the text says how.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// Arguments of one command: "--name value" or "--name=value" options, each at most once,
// and positional arguments; "--" ends the options.
class Arguments {
public:
    // `options`: the names the command accepts, without dashes. `positionalNames`: the
    // positional arguments it requires, in order (for the error text).
    Arguments(const QStringList &arguments, const QStringList &options, const QStringList &positionalNames);

    QString positional(int index) const { return _positional.value(index); }
    std::optional<QString> value(const QString &name) const;
    QString required(const QString &name) const;
    std::optional<qint64> integer(const QString &name, qint64 minimum, qint64 maximum) const;
    // The value, which must be one of `choices`; `fallback` when the option is absent.
    QString choice(const QString &name, const QStringList &choices, const QString &fallback) const;

private:
    QStringList _positional;
    QMap<QString, QString> _values;
};

} // namespace kelvaro::phone
