#pragma once

// The host's application information and the process-wide copy of it
// (g_appInfo) that log upload and analytics read.

#include <cstdint>
#include <string>

#include "base/ZVVideoEngineAppInfo.h"

namespace ondrix {
namespace zvvideoengine {

// A copy of the stored information, taken under its mutex.
struct EngineAppInfo {
    int32_t appId = 0;
    std::string reservedText1;
    std::string channel;
    std::string appVersion;
    std::string reservedText2;
    std::string deviceId;
    std::string userId;
};

// g_appInfo: stores the non-null texts of info (see setAppInfo); an empty
// application version becomes "1.1.1.1", an empty second reserved text
// "default". Any thread.
void storeAppInfo(const ZVVideoEngineAppInfo& info);
// A copy of g_appInfo. Before the first store: appId 0 and empty texts.
EngineAppInfo appInfo();

} // namespace zvvideoengine
} // namespace ondrix
