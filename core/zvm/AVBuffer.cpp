/*
 * Manages an owned byte block whose size and offset are pulled back into range after changes, and
 * hands the buffer to its pool or deletes it when its owner is done. fill and cloneFrom obtain
 * room through allocData, while cloneTo allocates an exact block for the destination itself. The
 * pool link holds one reference, which is released by giveBack, setRecycle or the destructor.
 */
#include "core/zvm/AVBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace com {
namespace xq {
namespace zvm {

AVRecycle::~AVRecycle() = default;
AVBufferCallback::~AVBufferCallback() = default;

AVBuffer::AVBuffer() = default;

AVBuffer::AVBuffer(int type) : mType(type) {}

AVBuffer::~AVBuffer() {
    unsigned char* data = mData;
    mData = nullptr;
    delete[] data;
    AVRecycle* pool = mRecycle;
    mRecycle = nullptr;
    if (pool) pool->decRef(true, false);
}

int AVBuffer::setRefData(unsigned char* block, unsigned long n) {
    mData = block;
    mSize = n;
    mCapacity = n;
    mOffset = std::min(mOffset, mSize);
    return 0;
}

// Growing does not keep the old bytes. All fields are reset before the new allocation, so a
// failure leaves an empty buffer with no dangling pointer.
unsigned char* AVBuffer::allocData(unsigned long n) {
    if (n == 0) return nullptr;
    if (mData && mCapacity >= n) return mData;
    unsigned char* old = mData;
    mData = nullptr;
    delete[] old;
    mSize = 0;
    mOffset = 0;
    mCapacity = 0;
    mData = new (std::nothrow) unsigned char[n];
    if (mData) mCapacity = n;
    return mData;
}

// The padding lies past the size: len 100 and pad 16 need a capacity of 116, bytes 100 to 115
// become zero, and the size is 100.
void AVBuffer::fill(const unsigned char* src, int len, int pad) {
    if (!src || len < 0 || pad < 0) return;
    // Summed in 64 bits: len + pad cannot overflow.
    const unsigned long need = static_cast<unsigned long>(len) + static_cast<unsigned long>(pad);
    if (need == 0) return;
    // A source inside our own block would be freed by a reallocation: copy it first.
    std::unique_ptr<unsigned char[]> stash;
    if (mData && need > mCapacity && src >= mData && src < mData + mCapacity) {
        stash.reset(new (std::nothrow) unsigned char[len > 0 ? len : 1]);
        if (!stash) return;
        std::memcpy(stash.get(), src, static_cast<size_t>(len));
        src = stash.get();
    }
    unsigned char* block = allocData(need);
    if (!block) return;
    // An allocData that handed back a smaller block is not written past.
    if (block == mData && mCapacity < need) return;
    // When the block was large enough it is kept, and src may then overlap it, so memmove is
    // required instead of memcpy.
    std::memmove(block, src, static_cast<size_t>(len));
    if (pad > 0) std::memset(block + len, 0, static_cast<size_t>(pad));
    mSize = static_cast<unsigned long>(len);
    mOffset = std::min(mOffset, mSize);
}

// A negative n turns into a huge unsigned value and ends at the cap: -1 with a capacity of 64
// gives a size of 64.
void AVBuffer::setSize(int n) {
    const unsigned long size = static_cast<unsigned long>(static_cast<long>(n));
    mSize = std::min(size, mCapacity);
    mOffset = std::min(mOffset, mSize);
}

void AVBuffer::setOffset(int o) {
    const unsigned long offset = static_cast<unsigned long>(static_cast<long>(o));
    mOffset = offset <= mSize ? offset : mSize;
}

bool AVBuffer::isHeldByCount() const {
    const BaseRef* counted = dynamic_cast<const BaseRef*>(this);
    return counted && counted->refCount() > 0;
}

int AVBuffer::giveBack() {
    // A counted buffer that a holder has taken belongs to its count.
    if (isHeldByCount()) return 0;
    mOffset = 0;
    if (AVRecycle* pool = mRecycle) {
        // The link is cleared before recycle because the pool may set it again or delete the
        // buffer. The local pointer carries the old reference until decRef, and no member may be
        // touched after recycle.
        mRecycle = nullptr;
        pool->recycle(this);
        pool->decRef(true, false);
    } else {
        delete this;
    }
    return 0;
}

AVBuffer* AVBuffer::clone() {
    AVBuffer* copy = new AVBuffer(bufType());
    cloneTo(copy);
    return copy;
}

void AVBuffer::cloneTo(AVBuffer* dst) {
    if (!dst) return;
    // Never reads past the block, whatever a subclass left in the size.
    const unsigned long n = std::min(mSize, mCapacity);
    dst->mType = mType;
    unsigned char* block = nullptr;
    const bool copying = mSize != 0 && mData && n != 0;
    // The new block is allocated before the old one is freed, so a failed allocation leaves the
    // destination's block in place, and copying a buffer onto itself still works.
    if (copying) block = new (std::nothrow) unsigned char[n];
    if (copying && !block) {
        dst->mSize = 0; // out of memory: no copy, and none pretended
    } else if (block) {
        std::memcpy(block, mData, n);
        unsigned char* old = dst->mData;
        dst->mData = block;
        dst->mCapacity = n;
        delete[] old;
        dst->mSize = n;
    } else {
        dst->mSize = std::min(mSize, dst->mCapacity);
    }
    dst->mOffset = std::min(dst->mOffset, dst->mSize);
}

void AVBuffer::cloneFrom(AVBuffer* src) {
    if (!src || src == this) return;
    const unsigned long n = src->getSize();
    const unsigned char* data = src->getData();
    // fill() takes an int length: a larger source is not copied.
    if (src->bufType() == bufType() && n != 0 && data && n <= static_cast<unsigned long>(INT_MAX)) {
        // fill is virtual, so the size is set before it and capped after it; an override that
        // leaves the size alone still ends within the capacity.
        mSize = n;
        fill(data, static_cast<int>(n), 0);
        mSize = std::min(mSize, mCapacity);
    } else {
        mSize = 0;
        // mData stays owned here; a capacity of 0 makes the next allocData free it and allocate
        // afresh.
        mCapacity = 0;
    }
    mOffset = std::min(mOffset, mSize);
}

unsigned char* AVBuffer::getMutData() { return mData; }
const unsigned char* AVBuffer::getData() const { return mData; }
unsigned long AVBuffer::getSize() const { return mSize; }
unsigned long AVBuffer::getOffset() const { return mOffset; }
int AVBuffer::bufType() const { return mType; }

void AVBuffer::setRecycle(AVRecycle* pool) {
    // The new reference is taken before the old one is dropped, so setting the same pool again
    // cannot release its last reference in between.
    if (pool) pool->incRef(true);
    AVRecycle* old = mRecycle;
    mRecycle = pool;
    if (old) old->decRef(true, false);
}

} // namespace zvm
} // namespace xq
} // namespace com
