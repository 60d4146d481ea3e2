/*
 * Carries player notifications to the engine's looper thread as posted messages, and counts the
 * milliseconds played. A notice is packed into a message on one side and unpacked by the handler
 * on the other, which calls the engine's onInfo; log text skips the queue. The play clock has no
 * lock of its own, so its callers must serialise it.
 */
#include "zvvideoengine/ZVVideoPlayerListener.h"

#include <ctime>

#include "zvvideoengine/ZVVideoEngineOpaque.h"

namespace ondrix {
namespace zvvideoengine {

ZVVideoPlayerListener::ZVVideoPlayerListener(ZVVideoEngineOpaque* engine, const std::shared_ptr<AHandler>& handler)
    : mEngine(engine), mHandler(handler) {}

ZVVideoPlayerListener::~ZVVideoPlayerListener() { mEngine.store(nullptr); }

void ZVVideoPlayerListener::onInfo(int code, int value, int, const char* text) {
    if (mEngine.load() == nullptr) return;
    std::shared_ptr<AHandler> handler = mHandler.lock();
    if (handler == nullptr) return;
    std::shared_ptr<AMessage> msg = AMessage::create(0, handler);
    // The text is copied because the message outlives this call; codes other than 0 drop it.
    msg->setObject(std::make_shared<ZVPlayerNotice>(
        ZVPlayerNotice{code, value, code == 0 && text != nullptr ? std::string(text) : std::string()}));
    msg->post(0);
}

void ZVVideoPlayerListener::onLog(int a, int b, const char* text) {
    if (ZVVideoEngineOpaque* engine = mEngine.load()) engine->onLog(a, b, text);
}

void ZVVideoEngineHandler::onMessageReceived(const std::shared_ptr<AMessage>& msg) {
    ZVVideoEngineOpaque* engine = mEngine.load();
    if (engine == nullptr || msg == nullptr || msg->what() != 0) return;
    std::shared_ptr<void> object = msg->getObject();
    if (object == nullptr) return;
    // The cast is unchecked, so a message with what 0 must carry a ZVPlayerNotice.
    const auto* notice = static_cast<const ZVPlayerNotice*>(object.get());
    engine->onInfo(notice->code, notice->value, notice->text);
}

int64_t ZVVideoPlayDuration::monotonicNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void ZVVideoPlayDuration::start() {
    // A repeated start keeps the first start time, so the running span is not lost.
    if (mRunning != 0) return;
    mRunning = 1;
    mStart = mClock();
}

void ZVVideoPlayDuration::stop() {
    if (mRunning == 0) return;
    mRunning = 0;
    const int64_t d = mClock() - mStart;
    // Started at 5000 with a total of 1000, stopping at 7500 gives 3500. A negative or overflowing
    // span is dropped whole.
    if (d >= 0 && d <= INT32_MAX - static_cast<int64_t>(mTotal)) mTotal += static_cast<int32_t>(d);
}

int ZVVideoPlayDuration::getPlayedDuration() {
    if (mRunning != 0) {
        const int64_t now = mClock();
        const int64_t d = now - mStart;
        if (d >= 0 && d <= INT32_MAX - static_cast<int64_t>(mTotal)) mTotal += static_cast<int32_t>(d);
        // Moving the start stops the next call from counting this span twice.
        mStart = now;
    }
    return mTotal;
}

void ZVVideoPlayDuration::clear() {
    mTotal = 0;
    // A running clock keeps running from zero, whereas reset also halts it.
    if (mRunning != 0) mStart = mClock();
}

void ZVVideoPlayDuration::reset() {
    mRunning = 0;
    mTotal = 0;
}

} // namespace zvvideoengine
} // namespace ondrix
