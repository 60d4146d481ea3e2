#pragma once

// Where finished events go: the host's uploader, or the analytics library
// (loaded at run time) when uploading by the engine is on. One switch for
// the whole process: the last engine to enable or disable its event logger,
// or the last engine made (its logger starts disabled), decides.

#include <atomic>
#include <mutex>
#include <string>

#include <json/value.h>

#include "core/ZVExport.h"

extern "C" {
// The analytics collector address the library stand-in posts events to;
// empty (the default): events stay in the library's database directory.
// The host may point it at a text of its own before analytics starts.
ZV_EXPORT extern const char* ondrixengine_tallyr_server_url;
}

namespace ondrix {
namespace zvvideoengine {

// The host's receiver of events.
class ZV_EXPORT IZVVideoEventUploader {
public:
    virtual ~IZVVideoEventUploader();
    // Called on a worker of the engine's pool (two workers: calls may come
    // at the same time and in any order). The event stays the engine's.
    virtual void addEvent(const std::string& eventName, const Json::Value& event) = 0;
};

class ZV_EXPORT ZVVideoEventUploadManager {
public:
    // The process-wide manager; the first call makes it, which starts
    // analytics when the application information is complete.
    static ZVVideoEventUploadManager* getInstance();

    // On: events go to analytics (started now when it is not yet); off:
    // events go to the uploader. Any thread.
    void setUploadByEngine(bool on);
    bool isUploadByEngine() const { return mUploadByEngine.load(); }
    // Not owned. An uploader must stay valid until it is replaced and the
    // events queued before that have run (they may still reach it).
    void setUploader(IZVVideoEventUploader* uploader);
    // Hands the event over as the switch says; drops it when there is no
    // receiver. Called on the pool's workers.
    void addEvent(const std::string& name, Json::Value& event);
    // Starts analytics at most once per process; refused (and tried again
    // at the next enable) without application id, version and device id,
    // without the library, or when the device id is not a number.
    void initTallYr();
    bool isTallYrInitialized() const { return mTallYrInitialized.load(); }

    // The library file to load (default "libzvtallyr.so", looked up beside
    // the engine library first). Set before analytics starts.
    static void setTallYrLibraryPath(const char* path);

    ZVVideoEventUploadManager(const ZVVideoEventUploadManager&) = delete;
    ZVVideoEventUploadManager& operator=(const ZVVideoEventUploadManager&) = delete;

private:
    ZVVideoEventUploadManager();
    ~ZVVideoEventUploadManager();

    std::atomic<bool> mUploadByEngine{false};
    std::atomic<bool> mTallYrInitialized{false};
    std::atomic<IZVVideoEventUploader*> mUploader{nullptr};
    std::mutex mInitMutex;
};

} // namespace zvvideoengine
} // namespace ondrix
