#pragma once

#include <atomic>
#include <cstdint>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {

class AVLooper;
class AVLooper2;
struct AVMessage;

// The counted sender through which the player and its modules reach the
// player's looper. Bound for life to exactly one looper, a thread looper
// (AVLooper) or a dispatch-queue looper (AVLooper2), chosen by the
// constructor; it forwards posts, sends, immediate dispatches and stages.
// It also carries the scene identity and a process-wide handler id from
// which thread and queue names are formed.
//
// Threads: shared by the player and all its modules and used from their
// threads at once, without a lock of its own. The looper pointers never
// change after construction. Identity, pads and the dispatch-notify flag are
// atomics written by the player and read when threads are named or messages
// posted.
class AVHandler : public yqbkit::BaseRef {
public:
    // Message id that dispatch-notify delivers on the posting thread.
    static constexpr int kMsgIsNotify = 14;

    // Without looper (every send and post fails); takes the next id.
    AVHandler();
    explicit AVHandler(const Strong<AVLooper>& looper);
    // Also writes this handler's id into the looper (its queue label uses it).
    explicit AVHandler(const yqbkit::RefPtr<AVLooper2>& looper);
    ~AVHandler() override;

    AVHandler(const AVHandler&) = delete;
    AVHandler& operator=(const AVHandler&) = delete;

    // Sends: 0 when dispatched, -1 when refused or without looper, or the
    // failing wait's result (ETIMEDOUT when a wait ran out). A dispatch-queue
    // looper runs every send on the calling thread and ignores ms and flag.
    // On a thread that is dispatching for the looper (isDispatchingThread) a
    // send is queued behind the current message instead: the result is the
    // post's.
    int sendMessage_l(const AVMessage& msg);
    int sendMessage_l(const AVMessage& msg, int ms);
    int sendMessage_l(const AVMessage& msg, int ms, bool flag);

    // A send whose whole call lasts at most ms (> 0), whichever the looper
    // (AVLooper::sendMessageWithin, AVLooper2::sendMessageWithin); -1
    // without looper.
    int sendMessageWithin(const AVMessage& msg, int ms);
    // True on a thread that is dispatching for the looper (its loop thread or
    // queue inside a dispatch, or a thread inside a send that runs on the
    // caller's thread). Sends made there are queued behind the current
    // message; false without looper.
    bool isDispatchingThread() const;

    // 0 when queued (or delivered at once by dispatch-notify), -1 when the
    // looper refused it or there is none.
    int postMessage(const AVMessage& msg, unsigned flags);
    // Hands msg to the looper's dispatcher now, on this thread; the result
    // has no meaning (0 without looper).
    int dispatchMessage(const AVMessage& msg);

    // Thread looper only; ignored with a dispatch-queue looper.
    void setStage(int stage);
    // Stores the scene here and in the looper.
    void setIdentity(int identity);
    // From now on, posts of kMsgIsNotify are dispatched on the posting thread.
    void enableDispatchNotify();
    // Each printable (32..126) character is stored; any other leaves its pad.
    void setThreadNamePad(char first, char second);

    // Writes "<name>-<scene letter><id>" (plus both pads when both are set)
    // into buf (16 bytes), cut to 15 characters; returns the uncut length.
    int getIdentityThreadName(char* buf, const char* name) const;

    // 'L' (0), 'V' (1), 'R' (2), otherwise 'N'.
    static char sceneLetter(int identity);

    int handlerId() const { return mHandlerId; }
    int identity() const { return mIdentity.load(std::memory_order_relaxed); }
    bool dispatchNotify() const { return mDispatchNotify.load(std::memory_order_relaxed); }
    char threadNamePad(int index) const { return mPad[index ? 1 : 0].load(std::memory_order_relaxed); }
    AVLooper* looper() const { return mLooper.get(); }
    AVLooper2* looper2() const { return mLooper2.get(); }

    // The id the next handler will get (for tests).
    static int peekNextHandlerId();

private:
    Strong<AVLooper> mLooper;
    yqbkit::RefPtr<AVLooper2> mLooper2;
    std::atomic<bool> mDispatchNotify{false};
    std::atomic<int32_t> mIdentity{0};
    const int32_t mHandlerId;
    std::atomic<char> mPad[2];
};

} // namespace zvm
} // namespace xq
} // namespace com
