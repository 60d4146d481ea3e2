/*
 * Supplies what the decoding engines share: answers to value queries and reactions to control
 * buffers. A query is matched on its reduced key and goes up to AVSource when no case here takes
 * it. checkBuffer() reads a buffer's control code and records a seek, sets a flag, or calls
 * flush() or handleSignalCtl(), which an engine can override. Most of the queried fields are only
 * read here and are protected, so the engines write them.
 */
#include "core/zvm/AVCodecer.h"

#include <cstring>

#include "core/utils/AVLogger.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVWindow.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

constexpr const char* kFile = "AVCodecer.cpp";
constexpr int kScopeLevel = 0x28f0000;

// Control buffer keys.
constexpr int kKeyCtlCode = 98;
constexpr int kKeySeekPosition = 113;
constexpr int kKeyCtl65Value = 260;
// Not a control buffer key: getRefDyn() matches query keys against it.
constexpr int kKeyWindow = 212;

enum : int {
    kCodeSeekCompleted = 8,
    kCodeFlush = 12,
    kCodeSignal = 33,
    kCodeWrapperOn = 50,
    kCodeWrapperOff = 51,
    kCode65 = 65,
};

} // namespace

AVCodecer::AVCodecer(int sourceId, int features, int ownerId) : AVSource(sourceId, features, ownerId, nullptr) {
    utils::ScopeTrackLog track(1, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "id:%d", sourceId);
}

AVCodecer::~AVCodecer() {
    utils::ScopeTrackLog track(1, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "parameter:%p", static_cast<void*>(mParameter));
    if (mParameter) {
        AVBuffer* parameter = mParameter;
        mParameter = nullptr;
        parameter->giveBack();
    }
}

// Ids are sparse (0 to 6, 16, 33, 49), so callers must handle null, for example for 7. The names
// are string literals: they outlive the codec and must not be freed.
const char* AVCodecer::getNameByID(int codecId) {
    switch (codecId) {
    case 0:
        return "h264";
    case 1:
        return "pexavc1";
    case 2:
        return "aac";
    case 3:
        return "mp3";
    case 4:
        return "pcm_s16_le";
    case 5:
        return "pcm_s24_le";
    case 6:
        return "pcm_f32_le";
    case 16:
        return "opus";
    case 33:
        return "pexavc2";
    case 49:
        return "vvc";
    default:
        return nullptr;
    }
}

bool AVCodecer::checkParameter(AVBuffer* parameter, uint8_t* data, int size) {
    if (!data || size == 0) return true;
    // Rejects a negative size before the cast, which would turn -1 into a huge length. The equal
    // sizes also keep memcmp within the held bytes.
    if (!parameter || size < 0 || parameter->getSize() != static_cast<unsigned long>(size)) return false;
    const unsigned char* held = parameter->getData();
    return held && std::memcmp(held, data, static_cast<size_t>(size)) == 0;
}

int AVCodecer::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 37:
    case 38:
        return mProfile;
    case 382:
        return mHdr ? 1 : 0;
    case 441:
        return mCodecKind;
    case 442:
        return mDecoderKind;
    case 544:
        return mDecodeFailed ? 1 : 0;
    case 1065:
        return mPacketCount.load(std::memory_order_relaxed);
    case 1084:
        return mOutputPixelFormat;
    // These keys have a fixed answer: the caller's default is ignored and AVSource is not asked.
    case 384:
    case 1025:
    case 1026:
    case 1149:
        return 0;
    case 1093:
    case 1096:
        return -1;
    default:
        return AVSource::getIntValue(key, defaultValue);
    }
}

unsigned long long AVCodecer::getInt64Value(int key, unsigned long long defaultValue) const {
    switch (valueKey(key)) {
    case 1094:
    case 1095:
        return 0;
    case 1064:
        // A negative value keeps its bits: -1 leaves as 0xFFFFFFFFFFFFFFFF and is -1 again once
        // cast to a signed 64-bit type.
        return static_cast<unsigned long long>(mFirstPacketValue.load(std::memory_order_relaxed));
    default:
        return AVSource::getInt64Value(key, defaultValue);
    }
}

long AVCodecer::getPtrValue(int key) const {
    switch (valueKey(key)) {
    case 546:
        return 0;
    case 543:
        // The address of a member array, valid only while this codec lives.
        return reinterpret_cast<long>(mArea);
    default:
        return AVSource::getPtrValue(key);
    }
}

int AVCodecer::getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    if (valueKey(key) == kKeyWindow) {
        // Answers with an empty reference and success, so the query does not reach AVSource.
        out.reset(yqbkit::RefDyn<ondrix::zvplayer::AVWindow>());
        return 0;
    }
    return AVSource::getRefDyn(key, out);
}

int AVCodecer::start() { return AVSource::start(); }

void AVCodecer::stop() {
    AVSource::stop();
    mRunning.store(0, std::memory_order_release);
    mFormatKnown = false;
}

// Like render() below, an empty default: an engine that needs the call overrides it, others may
// leave it out.
void AVCodecer::setSurfaceNeedReconfigure(int) {}

void AVCodecer::render(AVBuffer*) {}

int AVCodecer::checkBuffer(AVBuffer* buffer) {
    if (!buffer) return 0;
    // A buffer without a code yields -1, which matches no case, so it is ignored. The result is 0
    // either way and does not tell the caller whether a code was handled.
    switch (buffer->getIntValue(kKeyCtlCode, -1)) {
    case kCodeSeekCompleted:
        // A missing position is recorded as -1, and the seek still counts as completed.
        mSeekPosition = buffer->getIntValue(kKeySeekPosition, -1);
        mSeekCompleted = true;
        break;
    case kCodeFlush:
        flush();
        break;
    case kCodeSignal:
        handleSignalCtl(buffer);
        break;
    case kCodeWrapperOn:
        mWrapperFlag = true;
        break;
    case kCodeWrapperOff:
        mWrapperFlag = false;
        break;
    case kCode65:
        mControl65Value = buffer->getIntValue(kKeyCtl65Value, 0);
        break;
    default:
        break;
    }
    return 0;
}

void AVCodecer::handleSignalCtl(AVBuffer*) { setState(utils::AVState::kLeaving); }

} // namespace zvm
} // namespace xq
} // namespace com
