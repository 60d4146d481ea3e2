#pragma once

// The engine log sink: every engine log line goes through ondrixEngineLog,
// which filters by level, hands the text to the host's callback (or prints
// it) and, when log upload is set up, writes it to the log-upload library.

#include <string>

#include "core/ZVExport.h"

// Levels: the level number in the top byte.
constexpr int ZV_LOG_VERBOSE = 0;
constexpr int ZV_LOG_DEBUG = 0x1000000;
constexpr int ZV_LOG_INFO = 0x2000000;
constexpr int ZV_LOG_WARN = 0x3000000;
constexpr int ZV_LOG_ERROR = 0x4000000;

extern "C" {

// The host's log callback and the lowest level logged. A null handle keeps
// the callback and level in place. Any thread; the callback may be called
// on every engine thread, also while this runs.
ZV_EXPORT void setEngineLogCallback(void (*handle)(const char* text, int level), int level);

// One log line: dropped below the set level; the formatted message (cut to
// 1023 bytes) goes to the callback, or without one is printed as
// "[tag][L]<object,file,function,line>message".
ZV_EXPORT void ondrixEngineLog(int level, const char* tag, const void* object, const char* file,
                               const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 7, 8)));

// Settings of the log upload, read when it is set up. The host may point
// them at its own texts (kept alive by the host) before enabling it.
// varnStoragePath: the root of the log files; null means
// $XDG_STATE_HOME (else ~/.local/state) followed by the process name.
ZV_EXPORT extern const char* varnStoragePath;
ZV_EXPORT extern const char* processName;
// Endpoints: empty, nothing is sent anywhere unless the host sets them.
ZV_EXPORT extern const char* ondrixengine_moravel_host;
ZV_EXPORT extern const char* ondrixengine_device_registry_url;
ZV_EXPORT extern const char* ondrixengine_device_active_url;

} // extern "C"

#define ZV_ENGINE_LOG_TAG "ZVVideoEngineLog"
// An information line of the engine with this object, file, function and line.
#define ZVE_LOGI(obj, ...) ondrixEngineLog(ZV_LOG_INFO, ZV_ENGINE_LOG_TAG, obj, __FILE_NAME__, __func__, __LINE__, __VA_ARGS__)
#define ZVE_LOGW(obj, ...) ondrixEngineLog(ZV_LOG_WARN, ZV_ENGINE_LOG_TAG, obj, __FILE_NAME__, __func__, __LINE__, __VA_ARGS__)
#define ZVE_LOGE(obj, ...) ondrixEngineLog(ZV_LOG_ERROR, ZV_ENGINE_LOG_TAG, obj, __FILE_NAME__, __func__, __LINE__, __VA_ARGS__)

namespace ondrix {
namespace zvvideoengine {

// Log upload through the log-upload library, loaded at run time.
class ZV_EXPORT BaseLog {
public:
    // On: lines are written to the library, which is set up once per
    // process (it needs a device id or a user id in the application
    // information; a failed set-up is retried at the next enable). Off:
    // lines stop going there.
    static void enableWriteVarnByEngine(bool enable);
    // When set up: uploads the log files of the last 300 seconds.
    static void uploadVarn();

    // The log root in use: varnStoragePath, or the default.
    static std::string storagePath();
    // The library file to load (default "libzvmoravel.so", looked up beside
    // the engine library first). Tests and hosts with their own copy.
    static void setLibraryPath(const char* path);
    // Whether the library is set up.
    static bool isSetUp();
};

} // namespace zvvideoengine
} // namespace ondrix
