/*
 * Formats engine log lines on the caller's stack and shares its switches through atomics, while
 * loading and setting up the log library run under one mutex. enableWriteVarnByEngine loads the
 * library, creates the wrapper, fills the global and then the instance environment, calls InitVarn
 * and raises isMoravelInit last. Until that flag is up, ondrixEngineLog and uploadVarn leave the
 * wrapper alone. The host's texts and the application information have to be in place before
 * enabling, since a finished set-up is not repeated.
 */
#include "base/BaseLog.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/EngineAppInfo.h"
#include "platform/moravel/Moravel.h"

extern "C" {
ZV_EXPORT const char* varnStoragePath = nullptr;
ZV_EXPORT const char* processName = "com.xq.zvm.zvvideoengine";
ZV_EXPORT const char* ondrixengine_moravel_host = "";
ZV_EXPORT const char* ondrixengine_device_registry_url = "";
ZV_EXPORT const char* ondrixengine_device_active_url = "";
}

namespace {

using LogHandle = void (*)(const char*, int);

std::atomic<int> gVarnLevel{ZV_LOG_INFO};
std::atomic<LogHandle> gLogHandle{nullptr};
// Kept apart from isMoravelInit: switching off and on again after set-up only flips this flag, and
// the library stays loaded.
std::atomic<bool> enableVarnInternal{false};
std::atomic<bool> isMoravelInit{false};
// Stored before set-up ends because EngineInitMoravelGlobalEnv reads it from here, so non-null
// alone does not mean ready; the logger and uploadVarn test isMoravelInit first.
std::atomic<moravel::MoravelWrapper*> moravel_wrapper_ptr{nullptr};

constexpr long long kMoravelAppId = 461173;
constexpr const char* kMoravelEnvName = "zvvideoengine_moravel_env";

// The library's entry points, once loaded.
struct Moravel {
    std::mutex mutex; // set-up and loading
    std::string libraryPath;
    // Set only after all five entries are resolved, so non-null means the pointers below can be
    // called.
    void* handle = nullptr;
    moravel::CreateMoravelWrapperFn createWrapper = nullptr;
    moravel::CreateMoravelGlobalEnvBuilderFn createGlobal = nullptr;
    moravel::DestroyMoravelGlobalEnvBuilderFn destroyGlobal = nullptr;
    moravel::CreateMoravelEnvBuilderFn createEnv = nullptr;
    moravel::DestroyMoravelEnvBuilderFn destroyEnv = nullptr;
};

Moravel& lib() {
    static Moravel m;
    return m;
}

// Works on the ZV_LOG_ values because 0x1000000 leaves 1 when divided by 5: ZV_LOG_WARN, three
// times that, gives 3 and so W. Adding 5 before the second remainder keeps a negative level in the
// table, as -1 becomes 4.
const char* levelLetter(int level) {
    static const char* const kLetters[] = {"V", "D", "I", "W", "E"};
    return kLetters[((level % 5) + 5) % 5];
}

// Rotates the level left by 8 bits, which brings the top byte to the bottom: 0x3000000 becomes 3.
// Bits set in the lower bytes move up and out of range, so a plain 3 becomes 0x300 and is passed
// on as 0.
int moravelLevel(int level) {
    const auto v = static_cast<uint32_t>(level);
    const int n = static_cast<int>((v << 8) | (v >> 24));
    return n >= 1 && n <= 4 ? n : 0;
}

// Loads the library under lib().mutex; false when it or an entry is missing.
bool loadLibrary(Moravel& m) {
    if (m.handle != nullptr) return true;
    std::string name = m.libraryPath.empty() ? std::string("libzvmoravel.so") : m.libraryPath;
    void* handle = nullptr;
    // A name with a slash skips this and is opened as a path. For code in /a/libx.so, the default
    // name is tried as /a/libzvmoravel.so, then left to the dynamic linker's own search.
    if (name.find('/') == std::string::npos) {
        // Beside the library holding this code first.
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&loadLibrary), &info) != 0 && info.dli_fname != nullptr) {
            std::string self = info.dli_fname;
            const size_t slash = self.rfind('/');
            if (slash != std::string::npos) handle = dlopen((self.substr(0, slash + 1) + name).c_str(), RTLD_NOW);
        }
    }
    if (handle == nullptr) handle = dlopen(name.c_str(), RTLD_NOW);
    if (handle == nullptr) return false;
    m.createWrapper = reinterpret_cast<moravel::CreateMoravelWrapperFn>(dlsym(handle, "CreateMoravelWrapper"));
    m.createGlobal =
        reinterpret_cast<moravel::CreateMoravelGlobalEnvBuilderFn>(dlsym(handle, "CreateMoravelGlobalEnvBuilder"));
    m.destroyGlobal =
        reinterpret_cast<moravel::DestroyMoravelGlobalEnvBuilderFn>(dlsym(handle, "DestroyMoravelGlobalEnvBuilder"));
    m.createEnv = reinterpret_cast<moravel::CreateMoravelEnvBuilderFn>(dlsym(handle, "CreateMoravelEnvBuilder"));
    m.destroyEnv = reinterpret_cast<moravel::DestroyMoravelEnvBuilderFn>(dlsym(handle, "DestroyMoravelEnvBuilder"));
    if (m.createWrapper == nullptr || m.createGlobal == nullptr || m.destroyGlobal == nullptr ||
        m.createEnv == nullptr || m.destroyEnv == nullptr) {
        dlclose(handle);
        m.createWrapper = nullptr;
        return false;
    }
    m.handle = handle; // kept for the process
    return true;
}

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

void EngineInitMoravelGlobalEnv(Moravel& m, int appId, const std::string& root) {
    moravel::MoravelGlobalEnvBuilder* builder = m.createGlobal(appId);
    if (builder == nullptr) return;
    // A named copy, so the c_str pointers handed to the builder stay valid until destroyGlobal has
    // run.
    const ondrix::zvvideoengine::EngineAppInfo info = ondrix::zvvideoengine::appInfo();
    builder->SetHost(orEmpty(ondrixengine_moravel_host))
        ->SetRootPathName(root.c_str())
        ->SetDid(info.deviceId.c_str())
        ->SetUid(info.userId.c_str())
        ->SetAppVersion(info.appVersion.c_str())
        ->SetChannel(info.channel.c_str());
    if (moravel::MoravelWrapper* wrapper = moravel_wrapper_ptr.load()) wrapper->InitGlobalEnv(builder);
    m.destroyGlobal(builder);
}

void EngineInitMoravelInstanceEnv(Moravel& m, moravel::MoravelWrapper* wrapper, const char* name, int appId) {
    if (wrapper == nullptr || name == nullptr) return;
    moravel::MoravelEnvBuilder* builder = m.createEnv(appId, name);
    if (builder == nullptr) return;
    builder->SetProcessName(orEmpty(processName))->SetPid(std::to_string(getpid()).c_str());
    wrapper->InitInstanceEnv(builder);
    m.destroyEnv(builder);
}

// With no files and no success, both failure lines are logged. A non-null context must be a
// zero-terminated text, as it is printed with %s.
void uploadCallback(bool success, int fileCount, int uploadedCount, const char* errorMessage, void* context) {
    if (fileCount == 0 && !success) {
        ZVE_LOGI(nullptr, "Failed to uploaded varn，because there isn't any varn files. \n");
    }
    if (success) {
        ZVE_LOGI(nullptr, "Succeeded to upload varn, uploaded files: %d. \n", uploadedCount);
    } else {
        ZVE_LOGI(nullptr, "Failed to upload varn, files: %d, uploaded: %d, error: %s. \n", fileCount, uploadedCount,
                 orEmpty(errorMessage));
    }
    if (context != nullptr) ZVE_LOGI(nullptr, "This is my context: %s. \n", static_cast<const char*>(context));
}

} // namespace

extern "C" {

void setEngineLogCallback(void (*handle)(const char*, int), int level) {
    if (handle == nullptr) return;
    gVarnLevel.store(level);
    gLogHandle.store(handle);
}

void ondrixEngineLog(int level, const char* tag, const void* object, const char* file, const char* function,
                     int line, const char* format, ...) {
    if (level < gVarnLevel.load(std::memory_order_relaxed)) return;
    char message[1024];
    message[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof(message), format, args);
        va_end(args);
    }
    tag = orEmpty(tag);
    file = orEmpty(file);
    function = orEmpty(function);
    // Loaded once into a local, so the pointer tested is the one called even if the host swaps
    // callbacks meanwhile.
    if (LogHandle handle = gLogHandle.load()) {
        handle(message, level);
    } else {
        std::printf("[%s][%s]<%p,%s,%s,%d>%s\n", tag, levelLetter(level), object, file, function, line, message);
    }
    if (enableVarnInternal.load() && isMoravelInit.load()) {
        if (moravel::MoravelWrapper* wrapper = moravel_wrapper_ptr.load()) {
            char varn[1024];
            // The prefix shares the 1024 bytes with the message, so a message already near 1023
            // bytes loses more of its end here.
            std::snprintf(varn, sizeof(varn), "<%p,%s,%s,%d>%s\n", object, file, function, line, message);
            wrapper->WriteVarn(moravelLevel(level), tag, varn);
        }
    }
}

} // extern "C"

namespace ondrix {
namespace zvvideoengine {

std::string BaseLog::storagePath() {
    if (varnStoragePath != nullptr && *varnStoragePath != '\0') return varnStoragePath;
    std::string base;
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME counts as unset. With /s and the default process name the result
    // is /s/com.xq.zvm.zvvideoengine.
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            const passwd* pw = getpwuid(getuid());
            home = pw != nullptr ? pw->pw_dir : nullptr;
        }
        if (home == nullptr || *home == '\0') return std::string();
        base = std::string(home) + "/.local/state";
    }
    std::string name = orEmpty(processName);
    // The name must stay a single directory below base: a/b becomes a_b, and "." or ".." would
    // otherwise point at base itself or its parent.
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "zvvideoengine";
    return base + "/" + name;
}

void BaseLog::setLibraryPath(const char* path) {
    Moravel& m = lib();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Once the library is loaded a new path has no effect. Null brings back the default name.
    if (m.handle == nullptr) m.libraryPath = orEmpty(path);
}

bool BaseLog::isSetUp() { return isMoravelInit.load(); }

void BaseLog::enableWriteVarnByEngine(bool enable) {
    if (!enable) {
        enableVarnInternal.store(false);
        return;
    }
    enableVarnInternal.store(true);
    Moravel& m = lib();
    std::unique_lock<std::mutex> lock(m.mutex);
    // Tested under the mutex, so of two threads enabling at once the second waits and then finds
    // the work done.
    if (isMoravelInit.load()) return;
    moravel::MoravelWrapper* wrapper = nullptr;
    if (loadLibrary(m)) wrapper = m.createWrapper();
    if (wrapper == nullptr) {
        // Unlocked before logging because the line may reach the host's callback, which would
        // deadlock on this non-recursive mutex if it called setLibraryPath.
        lock.unlock();
        ZVE_LOGI(nullptr, "moravel_wrapper_ptr init failed, return");
        return;
    }
    moravel_wrapper_ptr.store(wrapper);
    const EngineAppInfo info = appInfo();
    // Both ids are needed; with either one empty isMoravelInit stays false and the next enable
    // tries again.
    if (info.deviceId.empty() || info.userId.empty()) {
        lock.unlock();
        ZVE_LOGI(nullptr, "not set deviceId and UserId, return");
        return;
    }
    const std::string root = storagePath();
    EngineInitMoravelGlobalEnv(m, static_cast<int>(kMoravelAppId), root);
    EngineInitMoravelInstanceEnv(m, wrapper, kMoravelEnvName, static_cast<int>(kMoravelAppId));
    wrapper->InitVarn(root.c_str(), orEmpty(processName));
    wrapper->OpenCloudMessage(30000);
    wrapper->UploadVarnIfCrashed();
    // Raised last, so other threads start writing through the wrapper only after the calls above
    // have returned.
    isMoravelInit.store(true);
    lock.unlock();
    ZVE_LOGI(nullptr, "init moravel success");
}

void BaseLog::uploadVarn() {
    if (!isMoravelInit.load()) return;
    moravel::MoravelWrapper* wrapper = moravel_wrapper_ptr.load();
    if (wrapper == nullptr) return;
    const long t = static_cast<long>(std::time(nullptr));
    // Static, so the text still exists if the callback runs after this method has returned.
    static char context[] = "errorUpload";
    wrapper->UploadVarnWithCallback(t - 300, t, "feedback", context, &uploadCallback);
}

} // namespace zvvideoengine
} // namespace ondrix
