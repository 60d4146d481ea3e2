/*
 * Passes sends, posts and dispatches on to the looper bound at construction. Each call tries the
 * thread looper first, then the dispatch-queue looper, and otherwise returns a fixed result for
 * having none. The handler queues nothing itself; its own state is the id, identity, pads and
 * notify flag, which feed thread names and one shortcut in postMessage().
 */
#include "core/zvm/AVHandler.h"

#include <cstdio>

#include "core/zvm/AVLooper.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/GcdLooper.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

// Process-wide handler numbering; the first handler gets 0.
std::atomic<int32_t>& curHandlerId() {
    // Created on first use, so handlers built during static initialisation of other files still
    // find a ready counter. The atomic increment gives handlers constructed at the same time
    // different ids.
    static std::atomic<int32_t> counter{0};
    return counter;
}

} // namespace

AVHandler::AVHandler() : mHandlerId(curHandlerId().fetch_add(1)), mPad{{0}, {0}} {}

AVHandler::AVHandler(const Strong<AVLooper>& looper)
    : mLooper(looper), mHandlerId(curHandlerId().fetch_add(1)), mPad{{0}, {0}} {}

AVHandler::AVHandler(const yqbkit::RefPtr<AVLooper2>& looper)
    : mLooper2(looper), mHandlerId(curHandlerId().fetch_add(1)), mPad{{0}, {0}} {
    if (mLooper2) mLooper2->setHandlerId(mHandlerId);
}

AVHandler::~AVHandler() {
    mLooper2 = nullptr; // cleared before release
    mLooper.drop();
}

int AVHandler::peekNextHandlerId() { return curHandlerId().load(); }

int AVHandler::sendMessage_l(const AVMessage& msg) {
    if (mLooper) return mLooper->sendMessage_l(msg, 0, false);
    if (mLooper2) return mLooper2->sendMessage_l(msg, 0);
    return -1;
}

int AVHandler::sendMessage_l(const AVMessage& msg, int ms) {
    if (mLooper) return mLooper->sendMessage_l(msg, ms, false);
    if (mLooper2) return mLooper2->sendMessage_l(msg, ms);
    return -1;
}

int AVHandler::sendMessage_l(const AVMessage& msg, int ms, bool flag) {
    if (mLooper) return mLooper->sendMessage_l(msg, ms, flag);
    if (mLooper2) return mLooper2->sendMessage_l(msg, ms);
    return -1;
}

int AVHandler::sendMessageWithin(const AVMessage& msg, int ms) {
    if (mLooper) return mLooper->sendMessageWithin(msg, ms);
    if (mLooper2) return mLooper2->sendMessageWithin(msg, ms);
    return -1;
}

bool AVHandler::isDispatchingThread() const {
    if (mLooper) return mLooper->isDispatchingThread();
    if (mLooper2) return mLooper2->isDispatchingThread();
    return false;
}

int AVHandler::postMessage(const AVMessage& msg, unsigned flags) {
    if (!mLooper && !mLooper2) return -1;
    // This shortcut overtakes whatever is queued, ignores flags and reports 0 whatever the
    // dispatcher returned. It comes after the looper check, so a handler without looper still
    // answers -1.
    if (dispatchNotify() && msg.what == kMsgIsNotify) {
        dispatchMessage(msg); // on this thread; the sender keeps the object
        return 0;
    }
    if (mLooper) return mLooper->postMessage_l(msg, flags);
    return mLooper2->postMessage_l(msg, flags);
}

int AVHandler::dispatchMessage(const AVMessage& msg) {
    if (mLooper) return mLooper->dispatchMessage(msg);
    if (mLooper2) return mLooper2->dispatchMessage(msg);
    return 0;
}

void AVHandler::setStage(int stage) {
    if (mLooper) mLooper->setStage(stage);
}

void AVHandler::setIdentity(int identity) {
    mIdentity.store(identity, std::memory_order_relaxed);
    if (mLooper) mLooper->setScene(identity);
    if (mLooper2) mLooper2->setIdentity(identity);
}

void AVHandler::enableDispatchNotify() { mDispatchNotify.store(true, std::memory_order_relaxed); }

void AVHandler::setThreadNamePad(char first, char second) {
    // The two characters are tested separately. As 0 means unset and is itself refused, a pad can
    // be replaced later but not cleared.
    if (first >= 32 && first <= 126) mPad[0].store(first, std::memory_order_relaxed);
    if (second >= 32 && second <= 126) mPad[1].store(second, std::memory_order_relaxed);
}

char AVHandler::sceneLetter(int identity) {
    switch (identity) {
    case 0: return 'L';
    case 1: return 'V';
    case 2: return 'R';
    default: return 'N';
    }
}

int AVHandler::getIdentityThreadName(char* buf, const char* name) const {
    const char letter = sceneLetter(identity());
    const char first = threadNamePad(0);
    const char second = threadNamePad(1);
    if (name == nullptr) name = "";
    // With identity 1 and id 12, "Looper" becomes "Looper-V12", or "Looper-V12ab" with pads a and
    // b. "VideoDecoder" needs 16 characters, so the buffer holds "VideoDecoder-V1" and the result
    // is 16. One pad alone is not shown.
    if (first != 0 && second != 0)
        return std::snprintf(buf, 16, "%s-%c%d%c%c", name, letter, mHandlerId, first, second);
    return std::snprintf(buf, 16, "%s-%c%d", name, letter, mHandlerId);
}

} // namespace zvm
} // namespace xq
} // namespace com
