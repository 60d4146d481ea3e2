#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "loader/AVMDLDataLoaderConfigure.h"

namespace ondrix {
namespace zvvideoengine {

// The engine's copy of the loader configuration: the loader record's fields
// in its order, an unused integer after the first, and the engine's own
// defaults for the cache size (2000 MiB), the two directories (relative
// names) and the playlist flag. Nothing the host calls changes it, so the
// loader runs with these defaults.
struct ZVVideoEngineLoaderConfigure {
    ZVVideoEngineLoaderConfigure() { customCacheDirs.max_load_factor(1.0f); }

    // The loader's record with every field but the unused integer.
    com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure toLoaderConfigure() const;

    int32_t maxCacheSize = 2097152000;
    int32_t extraInt0 = 0; // never read
    int32_t openTimeout = 5;
    int32_t rwTimeout = 5;
    int32_t avmdlKey4 = 3;
    int32_t maxPreloadTasks = 1;
    int32_t avmdlKey620 = 0;
    int32_t keepAlive = 0;
    int32_t socketIdleTimeout = 120;
    int32_t avmdlKey625 = 0;
    int32_t maxCacheAge = 1209600;
    // Empty: the host's folder (ZVVideoEngine::setLoaderCacheDir), else the
    // loader's private default folder; never a folder relative to the
    // process's current one.
    std::string cacheDir;
    int32_t avmdlKey936 = 0;
    int32_t memBufferKb = 0;
    int32_t enableUrlAuth = 1;
    std::string downloadDir = "download_dir";
    std::string avmdlKey1000;
    int32_t fileNotifyInterval = 500;
    int32_t skipCookieHeader = 0;
    int32_t avmdlKey726 = 0;
    int32_t preconnectSocketNum = 3;
    int32_t avmdlKey623 = 1;
    int32_t avmdlKey728 = 0;
    int32_t avmdlKey729 = 0;
    int32_t enableAccessCheck = 0;
    int32_t sessionReuse = 0;
    int32_t maxTlsVersion = 2;
    int32_t sessionTimeout = 3600;
    int32_t httpCtxWord1 = 2147483647;
    int32_t httpCtxWord0 = 2147483647;
    int32_t avmdlKey937 = 0;
    int32_t avmdlKey938 = 0;
    int32_t avmdlKey939 = 0;
    int32_t avmdlKey940 = 0;
    int32_t extraInt1 = 0;
    int32_t avmdlKey762 = 0;
    int32_t avmdlKey753 = 0;
    int32_t avmdlKey761 = 0;
    int32_t playTaskOption = 0;
    int32_t strategyConfigValue = 0;
    int32_t enableNetScheduler = 0;
    int32_t avmdlKey755 = 0;
    int32_t avmdlKey756 = 0;
    int32_t avmdlKey757 = 0;
    int32_t avmdlKey768 = 0;
    int32_t extraInt2 = 0;
    int32_t socketPoolFlags = 0;
    int32_t idleSocketLimit = 0;
    int32_t socketMaxUseCount = 0;
    int32_t legacyBufferSize = 0;
    int32_t avmdlKey776 = 0;
    int32_t extraInt3 = 0;
    int32_t tlsEarlyData = 0;
    std::string socketTrainingConfig;
    std::string netSchedulerConfig;
    std::string dynamicPreconnectConfig;
    std::string temporaryOptions;
    std::string extraText1;
    std::string strategyText;
    std::string avmdlKey818;
    std::string avmdlKey819;
    std::unordered_map<std::string, int32_t> customCacheDirs; // max load factor 1
    int32_t avmdlKey823 = 0;
    int32_t avmdlKey944 = 0;
    bool avmdlKey827 = false;
    bool maxCacheForAllDirs = false;
    int32_t fileManagerWord0 = 0;
    int32_t fileManagerWord1 = 0;
    bool avmdlKey947 = false;
    int32_t avmdlKey941 = 0;
    int32_t avmdlKey942 = 0;
    int32_t netSubType = 0;
    std::string appInfo;
    int32_t encodeUrlsByQueryComponent = 0;
    bool avmdlKey829 = false;
    int32_t avmdlKey830 = 0;
    int32_t avmdlKey948 = 0;
    bool avmdlKey949 = false;
    int32_t avmdlKey951 = 0;
    int32_t avmdlKey952 = 0;
    int32_t avmdlKey953 = 0;
    bool enableHlsProxy = true;
    bool avmdlKey954 = false;
    int32_t avmdlKey955 = 0;
    int32_t avmdlKey957 = 0;
    bool extraFlag1 = true;
    int32_t avmdlKey958 = 0;
    int32_t avmdlKey960 = 15;
    bool avmdlKey961 = false;
};

} // namespace zvvideoengine
} // namespace ondrix
