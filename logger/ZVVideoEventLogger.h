#pragma once

// The engine's event logger: follows one play at a time, from prepare to
// its end, and turns it into the event "videoplayerpc_oneplay", built on a
// worker of ZVVideoEngineThreadPool and handed to ZVVideoEventUploadManager.
// Stalls that end become "videoplayer_oneevent". A disabled logger (the
// start) ignores every call.
//
// Threads: no lock of its own. The engine calls it under its engine mutex,
// from the host's thread and from the engine looper thread; the tasks it
// queues touch only what they were handed.

#include <memory>
#include <string>

#include <json/value.h>

#include "base/EngineError.h"
#include "logger/ZVVideoEventRecords.h"

namespace ondrix {
namespace zvvideoengine {

class ZVVideoEventLoggerDataSource;

class ZVVideoEventLogger {
public:
    // The data source is not owned and must outlive the logger (null: the
    // defaults). Makes the upload manager on first use and turns its
    // upload-by-engine switch off (this logger starts disabled).
    explicit ZVVideoEventLogger(ZVVideoEventLoggerDataSource* dataSource);
    virtual ~ZVVideoEventLogger();

    ZVVideoEventLogger(const ZVVideoEventLogger&) = delete;
    ZVVideoEventLogger& operator=(const ZVVideoEventLogger&) = delete;

    // Also sets the process-wide upload-by-engine switch.
    virtual void setEnableEventLogger(bool enable);
    // A play begins (prepare); the device id prefixes its trace id.
    virtual void beginToPlay(const char* deviceId);
    // 0: prepare called, 1: play called (each time kept once per play).
    virtual void setLoggerTimes(int kind);
    // Taken once per play.
    virtual void setInitialURL(const std::string& url);
    virtual void showedFirstFrame();
    virtual void showedFirstAVSyncFrame();
    // Keys: 2 watch duration, 3 loop, 4 width, 5 height, 8 finish, 9 hw_user.
    virtual void setInt32Value(int key, int value);
    virtual void setInt64Value(int key, long long value);
    // Keys: 6 tag, 7 sub tag.
    virtual void setStringValue(int key, const std::string& value);
    // A play ends: stop (0) or close (1); completion (3); an error (4).
    // Each uploads the play when it reached prepare or play.
    virtual void stop(int code);
    virtual void movieFinish(int code);
    virtual void movieFinishWithError(Error& error);
    virtual void logFirstError(Error& error);
    // Errors of another domain than the engine's own player domain count.
    virtual void movieShouldRetry(Error& error, int kind);
    virtual void accumulateVps();
    // Type 0: a stall (its end is sent as a stall event); type 1: a short
    // stall (only its time is summed).
    virtual void movieStalled(int type, int pos);
    virtual void movieStallEnd(int type);
    virtual void uploadOneEvent(const Json::Value& json);
    virtual void seekTo(int from, int to, bool byUser);
    virtual void seekComplete(bool success);
    virtual void renderSeekComplete(int inCache);
    virtual void AVOutSyncStart(int position);
    virtual void AVOutSyncEnd(int position);
    virtual void AVNoRenderStart(int kind, int position);
    virtual void AVNoRenderEnd(int position);
    virtual void upload();
    virtual void reset();
    virtual void clear();

    // For tests and tools.
    bool isEnabled() const { return mEnabled; }
    int state() const { return mState; }
    const ZVVideoEventBase* common() const { return mCommon.get(); }
    const ZVVideoEventOnePlay* play() const { return mPlay.get(); }
    const ZVVideoEventOneEvent* stallRecord() const { return mStall.get(); }
    const ZVVideoEventOneOpera* seekRecord() const { return mSeek.get(); }
    const ZVVideoEventOneOutSync* outSyncRecord() const { return mOutSync.get(); }
    long long shortStallTime() const { return mShortStallTime; }
    int errorCount() const { return mErrorCount; }

protected:
    ZVVideoEventLoggerDataSource* mDataSource;

private:
    void updateEventData();
    void captureLogTimes();
    void endPlayAndUpload(int code);
    void resetForNextPlay();
    int sourceInt32(int key);
    long long sourceInt64(int key);
    std::string sourceString(int key);

    int mState = 0;
    bool mInitialURLPending = true;
    bool mAwaitingFirstFrame = true;
    int mErrorCount = 0;
    int mStallCount = 0;
    int mShortStallCount = 0;
    int mSeekCount = 0;
    bool mLooping = false;
    long long mAccumulatedDownloaded = 0;
    long long mAccumulatedPlayed = 0;
    bool mOutSyncActive = false;
    bool mEnabled = false;
    bool mLogTimesFrozen = false;
    long long mShortStallTime = 0;
    long long mShortStallStart = 0;
    std::shared_ptr<ZVVideoEventBase> mCommon;
    std::shared_ptr<ZVVideoEventOnePlay> mPlay;
    std::shared_ptr<ZVVideoEventOneEvent> mStall;
    std::shared_ptr<ZVVideoEventOneOpera> mSeek;
    std::unique_ptr<ZVVideoEventOneOutSync> mOutSync;
    std::unique_ptr<ZVVideoEventOneNoRender> mNoRender;
};

} // namespace zvvideoengine
} // namespace ondrix
