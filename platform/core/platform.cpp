/*
 * Keeps one implementation per service type in a process-wide list, which add fills and find
 * searches from the front.
 */
#include "kelvaro/platform/platform.h"

#include <vector>

namespace kelvaro::platform {

namespace {
struct Entry {
    std::type_index type;
    QString name;
    std::shared_ptr<Service> implementation;
};
std::vector<Entry> &entries() {
    // Created on first use, so services can be added during static initialisation of other files.
    static std::vector<Entry> list;
    return list;
}
} // namespace

void Platform::add(std::type_index type, const QString &name, std::shared_ptr<Service> implementation) {
    auto &list = entries();
    for (auto &entry : list) {
        if (entry.type == type) {
            // Adding a type again replaces the implementation but keeps its first name and its
            // position.
            entry.implementation = std::move(implementation);
            return;
        }
    }
    list.push_back({type, name, std::move(implementation)});
}

Service *Platform::find(std::type_index type, const QString &name) {
    for (const auto &entry : entries()) {
        if (entry.type == type)
            return entry.implementation.get();
    }
    throw ServiceUnavailable(name);
}

bool Platform::contains(std::type_index type) {
    for (const auto &entry : entries()) {
        if (entry.type == type)
            return true;
    }
    return false;
}

QStringList Platform::registeredNames() {
    QStringList names;
    for (const auto &entry : entries())
        names << entry.name;
    return names;
}

void Platform::reset() { entries().clear(); }

} // namespace kelvaro::platform
