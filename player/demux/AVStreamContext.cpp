/*
 * Lends out empty packet buffers of one stream and takes them back, beside a queue of filled
 * copies. The constructor picks one of two pools from global settings, and take, recycle, stopPool
 * and freeCount branch on that same flag, so they all work on one pool. Changing the flag later
 * would split the buffers between two pools.
 */
#include "player/demux/AVStreamContext.h"

#include "core/utils/AVSlicePool.h"
#include "core/zvm/ZVGlobalConfig.h"
#include "player/demux/FFDemuxerPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kLogFile = "AVStreamContext.cpp";
constexpr uint64_t kChunkSize = 60;

} // namespace

AVStreamContext::AVStreamContext(AVStream* stream, int streamIndex)
    : mStream(stream), mStreamIndex(streamIndex) {
    ZVGlobalConfig* global = ZVGlobalConfig::singleton();
    mEnableStack2 = (global->getIntValue(33, 0) & 0x8) != 0;
    const bool enableSlicePool = (global->getIntValue(37, 0) & 0x2) != 0;
    const int poolSize = global->getIntValue(39, 0);
    mStack2.setSliceCapacity(kChunkSize);
    if (enableSlicePool) {
        yqbkit::RefPtr<utils::AVSlicePool<FFPktBuffer>> pool = &utils::AVSlicePool<FFPktBuffer>::getSlicePool();
        // A zero or negative setting becomes 0, so the cast cannot turn -1 into a huge size.
        pool->setPoolSize(poolSize > 0 ? static_cast<unsigned long>(poolSize) : 0);
        mStack2.setSlicePool(pool);
    }
    DEMUX_LOGI("mEnableStack2:%d, enableSlicePool:%d, poolSize:%d", mEnableStack2 ? 1 : 0, enableSlicePool ? 1 : 0,
               poolSize);
}

AVStreamContext::~AVStreamContext() {
    mParameter.drop();
    BaseRef* object = mObject;
    mObject = nullptr;
    if (object && mOwnsObject) object->decRef(true, false);
    // The queue, then the pools, go with their members; the pools delete the
    // buffers they hold.
}

int AVStreamContext::recycle(AVBuffer* buffer) {
    if (!buffer) return -1;
    // The link back to this context is cut before pooling, so a free buffer does not refer to its
    // own pool's owner.
    buffer->setRecycle(nullptr);
    FFPktBuffer* packet = FFPktBuffer::from(buffer);
    // A buffer that is not an FFPktBuffer fits neither pool and is deleted; that still counts as
    // success.
    if (!packet) {
        delete buffer;
        return 0;
    }
    if (mEnableStack2) {
        mStack2.push(packet, true);
    } else {
        AVBuffer* item = packet;
        mStack.push_l(item, true);
    }
    return 0;
}

AVBuffer* AVStreamContext::take(int timeout) {
    if (mEnableStack2) return mStack2.pop(timeout);
    return mStack.pop_l(timeout);
}

void AVStreamContext::clearQueue() { mQueue.clear(); }

void AVStreamContext::stopPool() {
    if (mEnableStack2) {
        mStack2.close();
    } else {
        mStack.close();
    }
}

int AVStreamContext::freeCount() {
    return mEnableStack2 ? static_cast<int>(mStack2.size()) : mStack.count();
}

void AVStreamContext::setObject(BaseRef* object, bool owned) {
    // The new reference is taken before the old one is released, so setting the same object again
    // cannot destroy it in between.
    if (object && owned) object->incRef(true);
    BaseRef* old = mObject;
    const bool ownedOld = mOwnsObject;
    mObject = object;
    mOwnsObject = owned && object;
    if (old && ownedOld) old->decRef(true, false);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
