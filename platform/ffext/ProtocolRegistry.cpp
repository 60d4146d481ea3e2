#include "platform/ffext/ProtocolRegistry.h"

#include <cstring>
#include <mutex>

namespace zvplatform {
namespace ffext {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<ProtocolRecord> records;
};

Registry& registry() {
    static Registry* instance = new Registry; // outlives exit
    return *instance;
}

} // namespace

bool protocol_register(const ProtocolRecord& record) {
    if (!record.name || !*record.name) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (ProtocolRecord& existing : r.records) {
        if (strcmp(existing.name, record.name)) continue;
        if ((record.transport && existing.transport) || (record.ffmpeg && existing.ffmpeg)) return false;
        if (record.transport) existing.transport = record.transport;
        if (record.ffmpeg) existing.ffmpeg = record.ffmpeg;
        return true;
    }
    r.records.push_back(record);
    return true;
}

bool protocol_find(const char* name, ProtocolRecord* out) {
    if (!name) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const ProtocolRecord& existing : r.records) {
        if (strcmp(existing.name, name)) continue;
        if (out) *out = existing;
        return true;
    }
    return false;
}

std::vector<ProtocolRecord> protocol_records() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.records;
}

} // namespace ffext
} // namespace zvplatform
