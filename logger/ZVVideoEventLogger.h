#pragma once

// The engine's event logger: follows one play at a time and turns it into
// analytics events. The calls below are the ones the engine makes; this
// instance records nothing and sends nothing until the event logger's own
// implementation replaces it.
//
// Threads: the engine calls it under its engine mutex, from the host's
// thread and from the engine looper thread, never both at once.

#include <string>

#include "base/EngineError.h"

namespace ondrix {
namespace zvvideoengine {

class ZVVideoEventLoggerDataSource;

class ZVVideoEventLogger {
public:
    // The data source is not owned and must outlive the logger.
    explicit ZVVideoEventLogger(ZVVideoEventLoggerDataSource* dataSource);
    virtual ~ZVVideoEventLogger();

    ZVVideoEventLogger(const ZVVideoEventLogger&) = delete;
    ZVVideoEventLogger& operator=(const ZVVideoEventLogger&) = delete;

    virtual void setEnableEventLogger(bool enable);
    // A play begins (prepare); the device id prefixes its trace id.
    virtual void beginToPlay(const char* deviceId);
    // 0: prepare called, 1: play called.
    virtual void setLoggerTimes(int kind);
    virtual void setInitialURL(const std::string& url);
    virtual void showedFirstFrame();
    virtual void showedFirstAVSyncFrame();
    // Keys: 2 watch duration, 3 loop, 4 width, 5 height, 8 finish, 9 hw_user.
    virtual void setInt32Value(int key, int value);
    // Keys: 6 tag, 7 sub tag.
    virtual void setStringValue(int key, const std::string& value);
    virtual void seekComplete(bool success);
    virtual void AVOutSyncStart(int position);
    virtual void AVOutSyncEnd(int position);
    // A play ends: stop (0) or close (1); completion (3); an error.
    virtual void stop(int code);
    virtual void movieFinish(int code);
    virtual void movieFinishWithError(Error& error);

protected:
    ZVVideoEventLoggerDataSource* mDataSource;
};

} // namespace zvvideoengine
} // namespace ondrix
