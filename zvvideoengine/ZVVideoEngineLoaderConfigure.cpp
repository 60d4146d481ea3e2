/*
 * Converts the engine's own loader settings into the record type the loader takes, one named
 * member at a time. The result is an independent value: its strings and its directory map are
 * copies, so the caller may change it, or let go of the lock that guarded the source, without
 * affecting the engine's settings. ZVVideoEngineOpaque::configureMdl relies on this, taking the
 * record under its mutex and handing it to the loader afterwards.
 */
#include "zvvideoengine/ZVVideoEngineLoaderConfigure.h"

namespace ondrix {
namespace zvvideoengine {

// Assigning by name lets the two types differ in layout, and the strings and the map could not be
// copied bytewise anyway. A member added to both types needs a line here too, otherwise the loader
// silently gets whatever its record starts with.
com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure ZVVideoEngineLoaderConfigure::toLoaderConfigure() const {
    com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure out;
    // The default of 2097152000 is 2000 * 1024 * 1024. The source member is a signed 32-bit
    // integer, so 2047 MiB is the largest whole number of MiB it can hold.
    out.maxCacheSize = maxCacheSize;
    out.openTimeout = openTimeout;
    out.rwTimeout = rwTimeout;
    out.avmdlKey4 = avmdlKey4;
    out.maxPreloadTasks = maxPreloadTasks;
    out.avmdlKey620 = avmdlKey620;
    out.keepAlive = keepAlive;
    out.socketIdleTimeout = socketIdleTimeout;
    out.avmdlKey625 = avmdlKey625;
    out.maxCacheAge = maxCacheAge;
    // An empty folder name is carried over unchanged, because the fallback is chosen later, in
    // configureMdl.
    out.cacheDir = cacheDir;
    out.avmdlKey936 = avmdlKey936;
    out.memBufferKb = memBufferKb;
    out.enableUrlAuth = enableUrlAuth;
    out.downloadDir = downloadDir;
    out.avmdlKey1000 = avmdlKey1000;
    out.fileNotifyInterval = fileNotifyInterval;
    out.skipCookieHeader = skipCookieHeader;
    out.avmdlKey726 = avmdlKey726;
    out.preconnectSocketNum = preconnectSocketNum;
    out.avmdlKey623 = avmdlKey623;
    out.avmdlKey728 = avmdlKey728;
    out.avmdlKey729 = avmdlKey729;
    out.enableAccessCheck = enableAccessCheck;
    out.sessionReuse = sessionReuse;
    out.maxTlsVersion = maxTlsVersion;
    out.sessionTimeout = sessionTimeout;
    out.httpCtxWord1 = httpCtxWord1;
    out.httpCtxWord0 = httpCtxWord0;
    out.avmdlKey937 = avmdlKey937;
    out.avmdlKey938 = avmdlKey938;
    out.avmdlKey939 = avmdlKey939;
    out.avmdlKey940 = avmdlKey940;
    out.extraInt1 = extraInt1;
    out.avmdlKey762 = avmdlKey762;
    out.avmdlKey753 = avmdlKey753;
    out.avmdlKey761 = avmdlKey761;
    out.playTaskOption = playTaskOption;
    out.strategyConfigValue = strategyConfigValue;
    out.enableNetScheduler = enableNetScheduler;
    out.avmdlKey755 = avmdlKey755;
    out.avmdlKey756 = avmdlKey756;
    out.avmdlKey757 = avmdlKey757;
    out.avmdlKey768 = avmdlKey768;
    out.extraInt2 = extraInt2;
    out.socketPoolFlags = socketPoolFlags;
    out.idleSocketLimit = idleSocketLimit;
    out.socketMaxUseCount = socketMaxUseCount;
    out.legacyBufferSize = legacyBufferSize;
    out.avmdlKey776 = avmdlKey776;
    out.extraInt3 = extraInt3;
    out.tlsEarlyData = tlsEarlyData;
    out.socketTrainingConfig = socketTrainingConfig;
    out.netSchedulerConfig = netSchedulerConfig;
    out.dynamicPreconnectConfig = dynamicPreconnectConfig;
    out.temporaryOptions = temporaryOptions;
    out.extraText1 = extraText1;
    out.strategyText = strategyText;
    out.avmdlKey818 = avmdlKey818;
    out.avmdlKey819 = avmdlKey819;
    out.customCacheDirs = customCacheDirs;
    out.avmdlKey823 = avmdlKey823;
    out.avmdlKey944 = avmdlKey944;
    out.avmdlKey827 = avmdlKey827;
    out.maxCacheForAllDirs = maxCacheForAllDirs;
    out.fileManagerWord0 = fileManagerWord0;
    out.fileManagerWord1 = fileManagerWord1;
    out.avmdlKey947 = avmdlKey947;
    out.avmdlKey941 = avmdlKey941;
    out.avmdlKey942 = avmdlKey942;
    out.netSubType = netSubType;
    out.appInfo = appInfo;
    out.encodeUrlsByQueryComponent = encodeUrlsByQueryComponent;
    out.avmdlKey829 = avmdlKey829;
    out.avmdlKey830 = avmdlKey830;
    out.avmdlKey948 = avmdlKey948;
    out.avmdlKey949 = avmdlKey949;
    out.avmdlKey951 = avmdlKey951;
    out.avmdlKey952 = avmdlKey952;
    out.avmdlKey953 = avmdlKey953;
    out.enableHlsProxy = enableHlsProxy;
    out.avmdlKey954 = avmdlKey954;
    out.avmdlKey955 = avmdlKey955;
    out.avmdlKey957 = avmdlKey957;
    out.extraFlag1 = extraFlag1;
    out.avmdlKey958 = avmdlKey958;
    out.avmdlKey960 = avmdlKey960;
    out.avmdlKey961 = avmdlKey961;
    return out;
}

} // namespace zvvideoengine
} // namespace ondrix
