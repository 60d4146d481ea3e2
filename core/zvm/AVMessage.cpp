/*
 * Moves a message's fields and its single payload buffer between records, and keeps a stock of
 * reusable records so that queuing a message seldom needs an allocation. A record is obtained with
 * the sender's fields and payload, travels through a queue, and is recycled, which gives the
 * payload back before the record is stocked again. The stock has a plain and a sliced form, fixed
 * at construction, and its operations branch on that choice.
 */
#include "core/zvm/AVMessage.h"

#include "core/zvm/AVBuffer.h"
#include "core/zvm/ZVGlobalConfig.h"

namespace com {
namespace xq {
namespace zvm {

AVMessage::AVMessage(int32_t what_, int32_t sourceId_, int32_t targetId_, int32_t code_, int32_t parameter_,
                     AVBuffer* object_)
    : what(what_), sourceId(sourceId_), targetId(targetId_), code(code_), parameter(parameter_), object(object_) {}

AVMessage::AVMessage(AVMessage&& other) noexcept
    : sequence(other.sequence),
      sendType(other.sendType),
      lifeId(other.lifeId),
      what(other.what),
      sourceId(other.sourceId),
      targetId(other.targetId),
      code(other.code),
      parameter(other.parameter),
      object(other.object) {
    // Both records point at the same buffer until this line; without it both destructors would
    // give the buffer back.
    other.object = nullptr;
}

AVMessage& AVMessage::operator=(AVMessage&& other) noexcept {
    if (this != &other) {
        copyFieldsFrom(other, true);
        sequence = other.sequence;
        // Comes last because it also gives back the payload this record held before the
        // assignment.
        takeObjectFrom(other);
    }
    return *this;
}

AVMessage::~AVMessage() { release(); }

void AVMessage::release() {
    AVBuffer* const buffer = object;
    // The field is cleared before the buffer is given back, so a second call, such as the
    // destructor's, finds null and does nothing.
    object = nullptr;
    if (buffer) buffer->giveBack();
}

AVMessage AVMessage::quit() {
    AVMessage m;
    m.sequence = 0;
    m.sendType = 0;
    m.lifeId = 0;
    m.what = kAVMsgQuitWhat;
    m.sourceId = 0;
    m.targetId = kAVMsgTargetAll;
    m.code = 0;
    m.parameter = 0;
    return m;
}

void AVMessage::copyFieldsFrom(const AVMessage& from, bool withSendType) {
    if (withSendType) sendType = from.sendType;
    lifeId = from.lifeId;
    what = from.what;
    sourceId = from.sourceId;
    targetId = from.targetId;
    code = from.code;
    parameter = from.parameter;
}

void AVMessage::takeObjectFrom(const AVMessage& from) {
    // With itself as source, release() would give the payload back and the record would end up
    // empty.
    if (&from == this) return;
    release();
    object = from.object;
    from.object = nullptr;
}

namespace utils {

void AVListDisposal<AVMessage*, void>::dispose(AVMessage* message) {
    if (!message) return;
    message->release();
    delete message;
}

} // namespace utils

AVMessageFreeList::Options AVMessageFreeList::Options::fromGlobalConfig() {
    ZVGlobalConfig* const config = ZVGlobalConfig::singleton();
    Options o;
    // Bit tests, not comparisons: a value of 3 selects the sliced form, 1 does not, and an unset
    // key gives 0, hence the plain form.
    o.sliced = (config->getIntValue(kFormKey, 0) & 2) != 0;
    o.slicePool = (config->getIntValue(kSlicePoolKey, 0) & 1) != 0;
    o.poolSize = config->getIntValue(kPoolSizeKey, 0);
    return o;
}

AVMessageFreeList::AVMessageFreeList(const Options& options) : mOptions(options) {
    if (mOptions.sliced) {
        mSliced.setSliceCapacity(kSliceRecords);
        mSliced.setMaxCount(kCapacity);
        if (mOptions.slicePool) {
            utils::AVSlicePool<AVMessage>& pool = utils::AVSlicePool<AVMessage>::getSlicePool();
            // A negative size becomes 0 first, since casting -1 to unsigned long would give the
            // largest possible value.
            pool.setPoolSize(mOptions.poolSize < 0 ? 0UL : static_cast<unsigned long>(mOptions.poolSize));
            mSliced.setSlicePool(yqbkit::RefPtr<utils::AVSlicePool<AVMessage>>(&pool));
        }
    }
}

AVMessageFreeList::~AVMessageFreeList() {
    // Records in the list carry no object (recycle() releases first). Full
    // slices go to the pool, as at close.
    mSliced.clear();
    mPlain.clear();
}

void AVMessageFreeList::open() {
    if (mOptions.sliced) {
        mSliced.setMaxCount(kCapacity);
        mSliced.fill(kInitialRecords);
        mSliced.open();
        return;
    }
    mPlain.allocCaches(kCapacity);
    mPlain.setMaximum(kCapacity);
    for (int i = 0; i < kInitialRecords; ++i) {
        AVMessage* record = new AVMessage();
        mPlain.push_l(record, true);
    }
}

void AVMessageFreeList::close() {
    if (mOptions.sliced) {
        mSliced.close();
        mSliced.clear();
        return;
    }
    mPlain.clear();
}

AVMessage* AVMessageFreeList::obtain(const AVMessage& from) {
    AVMessage* record = mOptions.sliced ? mSliced.pop(utils::AVStack2<AVMessage>::kNoWait)
                                        : mPlain.pop_l(utils::kAVListNoWait);
    if (record) {
        // A recycled record keeps the send type of its previous use, so the caller has to set it;
        // only a new record takes it from the message.
        record->copyFieldsFrom(from, false);
    } else {
        // An empty stock is no failure: with 20 initial records and none recycled, the 21st call
        // allocates here.
        record = new AVMessage();
        record->copyFieldsFrom(from, true);
    }
    record->takeObjectFrom(from);
    record->sequence = 0;
    return record;
}

void AVMessageFreeList::recycle(AVMessage*& record) {
    AVMessage* const r = record;
    record = nullptr;
    if (!r) return;
    // Must precede the push, because another thread may pop the record as soon as it is stocked.
    r->release();
    if (mOptions.sliced) {
        mSliced.push(r, true);
    } else {
        AVMessage* item = r;
        mPlain.push_l(item, true);
    }
}

uint64_t AVMessageFreeList::size() {
    return mOptions.sliced ? mSliced.size() : static_cast<uint64_t>(mPlain.count());
}

} // namespace zvm
} // namespace xq
} // namespace com
