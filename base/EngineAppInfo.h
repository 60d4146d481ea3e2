#pragma once

// The host's application information and the process-wide copy of it
// (g_appInfo) that log upload and analytics read.

#include <cstdint>
#include <string>

namespace ondrix {
namespace zvvideoengine {

// The host's record, passed to ZVVideoEngine::setAppInfo. Texts are read
// during the call only; a null text leaves the stored one as it was.
struct ZVVideoEngineAppInfo {
    int32_t appId = 0;
    const char* reservedText1 = nullptr;
    const char* channel = nullptr;
    const char* appVersion = nullptr;
    const char* reservedText2 = nullptr;
    const char* deviceId = nullptr;
    const char* userId = nullptr;
};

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
