#pragma once

#include <mutex>

// The holder of the host's loader callbacks. Everything the loader reports to
// its host leaves through one of these: notifications as (user data, code,
// first integer, second integer, text), log lines, and value queries.
//
// Host contract:
// - Every function is optional; without it a notification is dropped and a
//   query gives its default (or null).
// - Functions run on the loader thread that raises them (task queues, the
//   sampler queue, storage and network threads), several at once.
// - Some notifications are raised while a loader lock is held (the records 6
//   and 1004 at the end of a download under its task log's lock, the task
//   record 1003 under the task-log holder's lock). A host function
//   must therefore never call back into the loader's log queries (play log,
//   download count) from inside a notification, and should return quickly:
//   one that blocks holds up the loader thread that raised it.
// - The text of a notification belongs to the loader and is valid only during
//   the call. The text a string getter returns is heap memory (malloc) that
//   the loader frees.

namespace com {
namespace xq {
namespace yqbkit {

class MDLNotifyer {
public:
    using LogInfoFunc = void (*)(void* user, int a, int b, const char* info);
    using NotifyInfoFunc = void (*)(void* user, int code, int first, int second, const char* info);
    using Int64GetterFunc = long (*)(void* user, int key, long def, const char* info);
    using StringGetterFunc = char* (*)(void* user, int key, long n, const char* info);
    using LoaderEventFunc = void (*)(void* user, int what, const char* a, const char* b, int c, long d, long e,
                                     long f);

    MDLNotifyer() = default;
    virtual ~MDLNotifyer();
    MDLNotifyer(const MDLNotifyer&) = delete;
    MDLNotifyer& operator=(const MDLNotifyer&) = delete;

    // The notify-info function with (user data, what, first, second, info).
    virtual void onNotifyInfo(int what, int first, int second, const char* info);
    virtual void onLogInfo(int a, int b, const char* info);
    // The getter's answer; `def` without a getter.
    virtual long getInt64Value(int key, long def, const char* info);
    // The getter's heap text (the caller frees it); null without a getter.
    virtual char* getStringValue(int key, int n, const char* info);
    virtual void onLoaderEventInfo(int what, const char* a, const char* b, int c, long d, long e, long f);

    // Replaces all six values; a call in flight keeps the set it started with.
    void setUserCallback(void* user, LogInfoFunc logInfo, NotifyInfoFunc notifyInfo, Int64GetterFunc int64Getter,
                         StringGetterFunc stringGetter, LoaderEventFunc loaderEvent);

private:
    struct Callbacks {
        void* user = nullptr;
        LogInfoFunc logInfo = nullptr;
        NotifyInfoFunc notifyInfo = nullptr;
        Int64GetterFunc int64Getter = nullptr;
        StringGetterFunc stringGetter = nullptr;
        LoaderEventFunc loaderEvent = nullptr;
    };
    Callbacks callbacks() const;

    // Held only to copy the set: never across a host call.
    mutable std::mutex mMutex;
    Callbacks mCallbacks;
};

} // namespace yqbkit
} // namespace xq
} // namespace com

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {
using yqbkit::MDLNotifyer;
} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
