#pragma once

#include <QString>
#include <QStringView>

namespace kelvaro::common {

// Names that come from the phone or the cloud (file names, survey folders, survey and
// account identifiers) are only ever used as one path component directly below a directory
// or collection of ours. Anything that could name the directory itself, its parent, another
// directory or a truncated name is not a single component: "", ".", "..", a slash or a
// backslash anywhere, or a NUL character.
bool isSinglePathComponent(QStringView name);

// `parent` joined with `name`; throws when `name` is not a single path component, so a
// caller can never build a path outside `parent` by accident.
QString joinPathComponent(const QString &parent, const QString &name);

// A name from outside, fit for an error text or a log line: in quotes, control characters
// (a NUL would end the text) written as \uXXXX, and at most 100 characters of it.
QString quotedName(QStringView name);

} // namespace kelvaro::common
