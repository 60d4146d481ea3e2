// The engine's loader configuration as the loader receives it: every field
// copied into its own, and the engine's defaults.
#include <gtest/gtest.h>

#include <string>

#include "loader/AVMDLDataLoaderConfigure.h"
#include "zvvideoengine/ZVVideoEngineLoaderConfigure.h"

namespace {

using com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure;
using ondrix::zvvideoengine::ZVVideoEngineLoaderConfigure;

// Every field the two records share, by kind (the directory map apart).
#define ZV_INT_FIELDS(X) \
    X(maxCacheSize) X(openTimeout) X(rwTimeout) X(avmdlKey4) X(maxPreloadTasks) X(avmdlKey620) X(keepAlive) \
    X(socketIdleTimeout) X(avmdlKey625) X(maxCacheAge) X(avmdlKey936) X(memBufferKb) X(enableUrlAuth) \
    X(fileNotifyInterval) X(skipCookieHeader) X(avmdlKey726) X(preconnectSocketNum) X(avmdlKey623) X(avmdlKey728) \
    X(avmdlKey729) X(enableAccessCheck) X(sessionReuse) X(maxTlsVersion) X(sessionTimeout) X(httpCtxWord1) \
    X(httpCtxWord0) X(avmdlKey937) X(avmdlKey938) X(avmdlKey939) X(avmdlKey940) X(extraInt1) X(avmdlKey762) \
    X(avmdlKey753) X(avmdlKey761) X(playTaskOption) X(strategyConfigValue) X(enableNetScheduler) X(avmdlKey755) \
    X(avmdlKey756) X(avmdlKey757) X(avmdlKey768) X(extraInt2) X(socketPoolFlags) X(idleSocketLimit) \
    X(socketMaxUseCount) X(legacyBufferSize) X(avmdlKey776) X(extraInt3) X(tlsEarlyData) X(avmdlKey823) \
    X(avmdlKey944) X(fileManagerWord0) X(fileManagerWord1) X(avmdlKey941) X(avmdlKey942) X(netSubType) \
    X(encodeUrlsByQueryComponent) X(avmdlKey830) X(avmdlKey948) X(avmdlKey951) X(avmdlKey952) X(avmdlKey953) \
    X(avmdlKey955) X(avmdlKey957) X(avmdlKey958) X(avmdlKey960)
#define ZV_BOOL_FIELDS(X) \
    X(avmdlKey827) X(maxCacheForAllDirs) X(avmdlKey947) X(avmdlKey829) X(avmdlKey949) X(enableHlsProxy) \
    X(avmdlKey954) X(extraFlag1) X(avmdlKey961)
#define ZV_TEXT_FIELDS(X) \
    X(cacheDir) X(downloadDir) X(avmdlKey1000) X(socketTrainingConfig) X(netSchedulerConfig) \
    X(dynamicPreconnectConfig) X(temporaryOptions) X(extraText1) X(strategyText) X(avmdlKey818) X(avmdlKey819) \
    X(appInfo)

TEST(EngineLoaderConfigureTest, EveryFieldReachesItsOwnField) {
    ZVVideoEngineLoaderConfigure engine;
    int32_t next = 1000;
#define X(field) engine.field = next++;
    ZV_INT_FIELDS(X)
#undef X
#define X(field) engine.field = "text " #field;
    ZV_TEXT_FIELDS(X)
#undef X
    engine.customCacheDirs = {{"/a", 3}, {"/b", 0}};
    engine.extraInt0 = 77; // never read

    const AVMDLDataLoaderConfigure loader = engine.toLoaderConfigure();
    int32_t expected = 1000;
#define X(field) EXPECT_EQ(loader.field, expected++) << #field;
    ZV_INT_FIELDS(X)
#undef X
#define X(field) EXPECT_EQ(loader.field, "text " #field) << #field;
    ZV_TEXT_FIELDS(X)
#undef X
    EXPECT_EQ(loader.customCacheDirs.size(), 2u);
    EXPECT_EQ(loader.customCacheDirs.at("/a"), 3);
    EXPECT_EQ(loader.customCacheDirs.at("/b"), 0);
}

// Every flag as in `base`, but `flipping` inverted.
void expectFlags(const AVMDLDataLoaderConfigure& loader, const AVMDLDataLoaderConfigure& base,
                 const std::string& flipping) {
#define X(field) \
    EXPECT_EQ(loader.field, std::string(#field) == flipping ? !base.field : base.field) << #field << " with " << flipping;
    ZV_BOOL_FIELDS(X)
#undef X
}

// Flags cannot each hold a value of their own: one flipped at a time reaches
// its own field and no other.
TEST(EngineLoaderConfigureTest, EachFlagReachesItsOwnFieldAlone) {
    const AVMDLDataLoaderConfigure base = ZVVideoEngineLoaderConfigure().toLoaderConfigure();
#define X(flipped)                                                 \
    {                                                              \
        ZVVideoEngineLoaderConfigure engine;                       \
        engine.flipped = !engine.flipped;                          \
        expectFlags(engine.toLoaderConfigure(), base, #flipped);   \
    }
    ZV_BOOL_FIELDS(X)
#undef X
}

// The engine's defaults are the loader record's but for the cache size, the
// two directories and the playlist flag; the extra integer is 0.
TEST(EngineLoaderConfigureTest, DefaultsAreTheLoadersButFourFields) {
    const ZVVideoEngineLoaderConfigure engine;
    const AVMDLDataLoaderConfigure own;
    const AVMDLDataLoaderConfigure loader = engine.toLoaderConfigure();
    EXPECT_EQ(loader.maxCacheSize, 2097152000);
    EXPECT_EQ(own.maxCacheSize, 104857600);
    // No folder of its own: the host's (setLoaderCacheDir) or the loader's private one.
    EXPECT_EQ(loader.cacheDir, "");
    EXPECT_EQ(loader.downloadDir, "download_dir");
    EXPECT_TRUE(loader.enableHlsProxy);
    EXPECT_FALSE(own.enableHlsProxy);
    EXPECT_EQ(engine.extraInt0, 0);
#define X(field)                                                                                   \
    if (std::string(#field) != "maxCacheSize" && std::string(#field) != "cacheDir" &&              \
        std::string(#field) != "downloadDir" && std::string(#field) != "enableHlsProxy") {         \
        EXPECT_EQ(loader.field, own.field) << #field;                                              \
    }
    ZV_INT_FIELDS(X)
    ZV_BOOL_FIELDS(X)
    ZV_TEXT_FIELDS(X)
#undef X
    // The shared defaults that are not zero.
    EXPECT_EQ(loader.openTimeout, 5);
    EXPECT_EQ(loader.rwTimeout, 5);
    EXPECT_EQ(loader.avmdlKey4, 3);
    EXPECT_EQ(loader.maxPreloadTasks, 1);
    EXPECT_EQ(loader.socketIdleTimeout, 120);
    EXPECT_EQ(loader.maxCacheAge, 1209600);
    EXPECT_EQ(loader.enableUrlAuth, 1);
    EXPECT_EQ(loader.fileNotifyInterval, 500);
    EXPECT_EQ(loader.preconnectSocketNum, 3);
    EXPECT_EQ(loader.avmdlKey623, 1);
    EXPECT_EQ(loader.maxTlsVersion, 2);
    EXPECT_EQ(loader.sessionTimeout, 3600);
    EXPECT_EQ(loader.httpCtxWord1, 2147483647);
    EXPECT_EQ(loader.httpCtxWord0, 2147483647);
    EXPECT_TRUE(loader.extraFlag1);
    EXPECT_EQ(loader.avmdlKey960, 15);
    EXPECT_TRUE(loader.customCacheDirs.empty());
    EXPECT_FLOAT_EQ(engine.customCacheDirs.max_load_factor(), 1.0f);
}

} // namespace
