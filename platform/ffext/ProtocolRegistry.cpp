/*
 * Holds the process's protocol descriptors in one list guarded by one mutex. Both registration
 * calls validate the descriptor, look its name up and append an entry under a single lock, so two
 * threads cannot both claim a name. Engine entries stay for good, while the host's single entry is
 * replaced by its next registration. Lookups return the descriptor's address, which is used after
 * the lock is released.
 */
#include "platform/ffext/ProtocolRegistry.h"

#include <cerrno>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
}

namespace zvplatform {
namespace ffext {

namespace {

struct Entry {
    const ZvProtocol* protocol;
    bool host; // the host's protocol (at most one)
};

struct Registry {
    std::mutex mutex;
    std::vector<Entry> entries;
};

Registry& registry() {
    static Registry* instance = new Registry; // outlives exit: lookups may run late
    return *instance;
}

bool valid(const ZvProtocol* desc, int size) {
    return desc && size == kZvProtocolSize && desc->name && desc->name[0];
}

// The entry holding `name`, or entries.end().
std::vector<Entry>::iterator findLocked(Registry& r, const char* name) {
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
        if (std::strcmp(it->protocol->name, name) == 0) return it;
    }
    return r.entries.end();
}

} // namespace

int zv_register_protocol(const ZvProtocol* desc, int size) {
    if (!valid(desc, size)) return AVERROR(EINVAL);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = findLocked(r, desc->name);
    // The same descriptor counts as a repeat only if the engine registered it; one held by the
    // host is refused here.
    if (it != r.entries.end()) return it->protocol == desc && !it->host ? 0 : AVERROR(EEXIST);
    r.entries.push_back(Entry{desc, false});
    return 0;
}

int zv_register_3rd_protocol(const ZvProtocol* desc, int size) {
    if (!valid(desc, size)) return AVERROR(EINVAL);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto taken = findLocked(r, desc->name);
    // Checked before anything is erased, so a refused registration leaves the host's previous
    // protocol in place. A name held by the host itself passes, as that entry goes next.
    if (taken != r.entries.end() && !taken->host) return AVERROR(EEXIST);
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
        if (it->host) {
            r.entries.erase(it);
            // Erasing invalidates the iterator, and there is at most one host entry to find.
            break;
        }
    }
    r.entries.push_back(Entry{desc, true});
    return 0;
}

const ZvProtocol* zv_find_protocol(const char* scheme) {
    if (!scheme) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = findLocked(r, scheme);
    return it == r.entries.end() ? nullptr : it->protocol;
}

std::vector<const ZvProtocol*> zv_protocol_list() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<const ZvProtocol*> list;
    list.reserve(r.entries.size());
    for (const Entry& e : r.entries) list.push_back(e.protocol);
    return list;
}

} // namespace ffext
} // namespace zvplatform
