#pragma once

#include <QString>

namespace kelvaro::common {

// A random version-4 UUID in its 36-character form ("xxxxxxxx-xxxx-4xxx-..."), from the
// system's secure random source: upload and pairing session identifiers are not guessable.
QString newUuid();

} // namespace kelvaro::common
