/*
 * Splits a command line into named options and positional arguments, then hands out the values
 * with checks. The constructor settles the structure: once it returns, each stored option is known
 * and given once, and the positionals match the expected names in number. The content of a value
 * is checked only when an accessor asks for it, and the other accessors build on value(). Bad
 * input ends in a UsageError whose text names the problem.
 */
#include "command_line.h"

namespace kelvaro::phone {

Arguments::Arguments(const QStringList &arguments, const QStringList &options, const QStringList &positionalNames) {
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        // A single dash does not make an option, so "-5" is positional.
        if (optionsEnded || !argument.startsWith(QLatin1String("--"))) {
            _positional << argument;
            continue;
        }
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        QString name = argument.mid(2);
        QString value;
        // Splits at the first equals sign: "--a=b=c" gives a the value "b=c", and "--a=" an empty
        // one.
        if (const qsizetype equals = name.indexOf(QLatin1Char('=')); equals >= 0) {
            value = name.mid(equals + 1);
            name.truncate(equals);
        } else if (i + 1 < arguments.size()) {
            // Takes the next argument whatever it looks like, even one starting with "--".
            value = arguments[++i];
        } else {
            throw UsageError(QStringLiteral("--%1 needs a value").arg(name));
        }
        if (!options.contains(name))
            throw UsageError(QStringLiteral("unknown option --%1").arg(name));
        if (_values.contains(name))
            throw UsageError(QStringLiteral("--%1 is given twice").arg(name));
        _values.insert(name, value);
    }
    // With one of two positionals given, index 1 names the first missing one.
    if (_positional.size() < positionalNames.size())
        throw UsageError(QStringLiteral("missing %1").arg(positionalNames[_positional.size()]));
    if (_positional.size() > positionalNames.size())
        throw UsageError(QStringLiteral("unexpected argument \"%1\"").arg(_positional[positionalNames.size()]));
}

std::optional<QString> Arguments::value(const QString &name) const {
    if (const auto found = _values.constFind(name); found != _values.constEnd())
        return *found;
    return std::nullopt;
}

QString Arguments::required(const QString &name) const {
    const auto found = value(name);
    // An empty value counts as missing here, though value() returns it.
    if (!found || found->isEmpty())
        throw UsageError(QStringLiteral("--%1 is required").arg(name));
    return *found;
}

// Both limits are inclusive; an absent option gives nullopt, not an error.
std::optional<qint64> Arguments::integer(const QString &name, qint64 minimum, qint64 maximum) const {
    const auto text = value(name);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 number = text->toLongLong(&ok);
    if (!ok || number < minimum || number > maximum)
        throw UsageError(QStringLiteral("--%1 must be a whole number from %2 to %3, not \"%4\"")
                             .arg(name)
                             .arg(minimum)
                             .arg(maximum)
                             .arg(*text));
    return number;
}

QString Arguments::choice(const QString &name, const QStringList &choices, const QString &fallback) const {
    const auto text = value(name);
    if (!text)
        return fallback;
    if (!choices.contains(*text))
        throw UsageError(QStringLiteral("--%1 must be one of %2, not \"%3\"").arg(name, choices.join(QLatin1Char('|')), *text));
    return *text;
}

} // namespace kelvaro::phone
