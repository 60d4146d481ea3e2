#pragma once

#include <cstdint>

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

} // namespace zvvideoengine
} // namespace ondrix
