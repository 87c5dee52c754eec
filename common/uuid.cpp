#include "kelvaro/common/uuid.h"

#include <QUuid>

namespace kelvaro::common {

// QUuid draws version-4 identifiers from QRandomGenerator::system() (the operating system's
// secure source) everywhere but Windows, where the system makes them itself.
QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

} // namespace kelvaro::common
