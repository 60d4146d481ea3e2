/*
 * Sends finished events along one of two routes: to an uploader supplied by the host, or to an
 * analytics library opened at run time. The upload-by-engine switch picks the route for each
 * event. The library is loaded, configured and launched under the init mutex, and the initialised
 * flag is set last, so addEvent can use the entry points without a lock once it sees the flag. The
 * app info has to be filled in before the switch is turned on; otherwise the start-up gives up
 * until the next enable.
 */
#include "logger/ZVVideoEventUploadManager.h"

#include <dlfcn.h>

#include <exception>
#include <string>

#include <json/writer.h>

#include "base/BaseLog.h"
#include "base/EngineAppInfo.h"
#include "platform/tallyr/TallYr.h"

ZV_EXPORT const char* ondrixengine_tallyr_server_url = "";

namespace ondrix {
namespace zvvideoengine {

namespace {

// The analytics library's entry points; filled once, under the manager's
// init mutex, before the initialised flag is set.
struct TallYrApi {
    // Guards the path alone, so setting it does not have to wait for a start-up that holds the
    // init mutex.
    std::mutex pathMutex;
    std::string libraryPath;
    void* handle = nullptr;
    tallyr::SetLogEnabledFn setLogEnabled = nullptr;
    tallyr::SetDeviceIdFn setDeviceId = nullptr;
    tallyr::SetDbDirFn setDbDir = nullptr;
    tallyr::InitFn init = nullptr;
    tallyr::AddCustomHeaderFn addCustomHeader = nullptr;
    tallyr::LaunchFn launch = nullptr;
    tallyr::OnEventFn onEvent = nullptr;
    tallyr::TerminateFn terminate = nullptr;
};

TallYrApi& api() {
    static TallYrApi a;
    return a;
}

template <class Fn>
bool bind(void* handle, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    return fn != nullptr;
}

// Under the manager's init mutex; false when the library or an entry point
// is missing.
bool loadTallYr() {
    TallYrApi& a = api();
    if (a.handle != nullptr) return true;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(a.pathMutex);
        name = a.libraryPath.empty() ? std::string("libzvtallyr.so") : a.libraryPath;
    }
    void* handle = nullptr;
    // A bare name is tried in this library's own directory: from "/opt/app/libengine.so" it
    // becomes "/opt/app/libzvtallyr.so". A name with a slash is taken as given.
    if (name.find('/') == std::string::npos) {
        // Beside the library holding this code first.
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&loadTallYr), &info) != 0 && info.dli_fname != nullptr) {
            const std::string self = info.dli_fname;
            const size_t slash = self.rfind('/');
            if (slash != std::string::npos) handle = dlopen((self.substr(0, slash + 1) + name).c_str(), RTLD_NOW);
        }
    }
    // Falls back to the loader's normal search, or opens the explicit path.
    if (handle == nullptr) handle = dlopen(name.c_str(), RTLD_NOW);
    if (handle == nullptr) return false;
    const bool ok = bind(handle, "TallYr_setLogEnabled", a.setLogEnabled) &&
                    bind(handle, "TallYr_setDeviceId", a.setDeviceId) &&
                    bind(handle, "TallYr_setDbDir", a.setDbDir) && bind(handle, "TallYr_init", a.init) &&
                    bind(handle, "TallYr_addCustomHeader", a.addCustomHeader) &&
                    bind(handle, "TallYr_launch", a.launch) && bind(handle, "TallYr_onEvent", a.onEvent) &&
                    bind(handle, "TallYr_terminate", a.terminate);
    // Entry points bound before the failure are stale after dlclose. Nothing calls them, because
    // the handle stays null and the initialised flag is never set; the next attempt binds them all
    // again.
    if (!ok) {
        dlclose(handle);
        return false;
    }
    a.handle = handle; // kept for the process
    return true;
}

std::string styled(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
    return writer.write(value);
#pragma GCC diagnostic pop
}

} // namespace

IZVVideoEventUploader::~IZVVideoEventUploader() = default;

ZVVideoEventUploadManager* ZVVideoEventUploadManager::getInstance() {
    static ZVVideoEventUploadManager manager;
    return &manager;
}

ZVVideoEventUploadManager::ZVVideoEventUploadManager() {
    api(); // made first, so it outlives the manager at exit
    ZVE_LOGI(this, "set upload by engine:%d", 1);
    mUploadByEngine.store(true);
    initTallYr();
}

ZVVideoEventUploadManager::~ZVVideoEventUploadManager() {
    mUploader.store(nullptr);
    // Waits for a start-up still in progress, so terminate is called only after a launch that
    // finished.
    std::lock_guard<std::mutex> lock(mInitMutex);
    if (mTallYrInitialized.load()) api().terminate();
}

void ZVVideoEventUploadManager::setTallYrLibraryPath(const char* path) {
    TallYrApi& a = api();
    std::lock_guard<std::mutex> lock(a.pathMutex);
    // Takes effect when the library is next opened; once it is loaded, a new path changes nothing.
    // Null or empty goes back to the default name.
    a.libraryPath = path != nullptr ? path : "";
}

void ZVVideoEventUploadManager::setUploadByEngine(bool on) {
    ZVE_LOGI(this, "set upload by engine:%d", on ? 1 : 0);
    mUploadByEngine.store(on);
    // This check without the lock is just a shortcut. initTallYr checks again under the mutex, so
    // two threads enabling at once launch the library once.
    if (on && !mTallYrInitialized.load()) initTallYr();
}

void ZVVideoEventUploadManager::setUploader(IZVVideoEventUploader* uploader) { mUploader.store(uploader); }

void ZVVideoEventUploadManager::initTallYr() {
    std::lock_guard<std::mutex> lock(mInitMutex);
    if (mTallYrInitialized.load()) return;
    const EngineAppInfo info = appInfo();
    if (info.appId == 0 || info.appVersion.empty() || info.deviceId.empty()) {
        ZVE_LOGI(this, "appInfo not set, return");
        return;
    }
    if (!loadTallYr()) {
        ZVE_LOGE(this, "tallyr library not loaded, return");
        return;
    }
    try {
        // Converted before the first library call, so an id that is not a number, or is too large,
        // throws while the library is still unconfigured.
        const long long deviceId = std::stoll(info.deviceId);
        const std::string appId = std::to_string(info.appId);
        TallYrApi& a = api();
        a.setLogEnabled(1);
        a.setDeviceId(deviceId);
        a.setDbDir("./db");
        a.init("461173", "cn");
        a.addCustomHeader("app_name", "zvvideoengine_windows_app");
        a.addCustomHeader("app_vresion", info.appVersion.c_str());
        a.addCustomHeader("app_id", appId.c_str());
        a.launch();
        ZVE_LOGI(this, "tallyr init success");
        // Must stay after launch: addEvent takes this flag as leave to call onEvent.
        mTallYrInitialized.store(true);
    } catch (const std::exception& e) {
        // Stays uninitialised: tried again at the next enable.
        ZVE_LOGE(this, "tallyr init error: %s", e.what());
    }
}

void ZVVideoEventUploadManager::addEvent(const std::string& name, Json::Value& event) {
    if (!mUploadByEngine.load()) {
        // The pointer is loaded once, so the test and the call see the same uploader. It has to
        // outlive calls already running, as setUploader does not wait for them. Without an
        // uploader the event is dropped.
        if (IZVVideoEventUploader* uploader = mUploader.load()) uploader->addEvent(name, event);
        return;
    }
    // Events that arrive before the library is ready are dropped, not queued.
    if (!mTallYrInitialized.load()) return;
    const EngineAppInfo info = appInfo();
    // One of the two ids is enough; with neither, the event could not be tied to a user or a
    // device.
    if (info.userId.empty() && info.deviceId.empty()) return;
    const std::string text = styled(event);
    api().onEvent(name.c_str(), text.c_str());
}

} // namespace zvvideoengine
} // namespace ondrix
