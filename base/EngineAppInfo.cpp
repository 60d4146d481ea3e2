/*
 * Keeps one process-wide record behind a mutex: storeAppInfo merges the host's texts into it, and
 * appInfo returns a copy, so readers hold no lock while using it.
 */
#include "base/EngineAppInfo.h"

#include <mutex>

namespace ondrix {
namespace zvvideoengine {
namespace {

struct Store {
    std::mutex mutex;
    EngineAppInfo info;
};

Store& store() {
    static Store s;
    return s;
}

void keep(std::string& field, const char* text) {
    if (text != nullptr) field = text;
}

} // namespace

void storeAppInfo(const ZVVideoEngineAppInfo& in) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    EngineAppInfo& g = s.info;
    g.appId = in.appId;
    keep(g.reservedText1, in.reservedText1);
    keep(g.appVersion, in.appVersion);
    keep(g.channel, in.channel);
    keep(g.reservedText2, in.reservedText2);
    keep(g.deviceId, in.deviceId);
    keep(g.userId, in.userId);
    if (g.appVersion.empty()) g.appVersion = "1.1.1.1";
    if (g.reservedText2.empty()) g.reservedText2 = "default";
}

EngineAppInfo appInfo() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.info;
}

} // namespace zvvideoengine
} // namespace ondrix
