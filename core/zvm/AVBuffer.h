#pragma once

#include <atomic>
#include <cstdint>

#include "core/zvm/AVValue.h"
#include "core/zvm/BaseRef.h"

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;

// Buffer types (bufType()).
enum AVBufferType : int {
    kBufferUntyped = -1,
    kBufferControl = 0,      // control buffers, stream and player parameters, SEI
    kBufferVideo = 1,        // video frames
    kBufferAudio = 2,        // audio frames
    kBufferPacket = 3,       // compressed packets
    kBufferMessage = 4,      // AVMsgPack
    kBufferMouse = 7,        // pointer input
    kBufferCameraRotation = 8,
    kBufferMediaInfo = 14,   // the demuxer's media information
    kBufferVoice = 16,       // the audio output's voice buffer
};

// A buffer pool. recycle() takes over a buffer handed back by giveBack():
// the buffer arrives with offset 0 and no pool link; the pool sets the link
// again (setRecycle) when it hands the buffer out. Answers 0 when taken.
class AVRecycle : public virtual BaseRef {
public:
    ~AVRecycle() override;
    virtual int recycle(AVBuffer* buffer) = 0;
};

// Told by a queue that had nothing to give when data arrives for a read made
// with it (event kBufferArrived, with the value the reader passed). It runs
// under the queue's mutex: it must not take a lock held around the read.
class AVBufferCallback : public virtual BaseRef {
public:
    enum BufferEvent : int {
        kBufferArrived = 1,
    };

    AVBufferCallback() = default;
    ~AVBufferCallback() override;
    virtual void onBufferEvent(BufferEvent event, int value) = 0;

protected:
    // Free for the implementer's use (the base player keeps its pending-event
    // state in it); 1 at construction.
    std::atomic<int32_t> mFlag{1};
};

// A typed byte block that also answers integer keys and knows the pool it
// came from.
//
// Ownership (one rule): a buffer has exactly one owner at a time, and that
// owner ends it with giveBack(): back to its pool, or deleted when it has
// none. A consumer never deletes a buffer it received. Buffers built on the
// stack (control buffers written synchronously) are never given back.
// A buffer class that is also counted (derives from BaseRef, e.g. parameter
// records) belongs to its count as soon as a holder has taken it: giveBack()
// of such a buffer while its count is above 0 does nothing (the last release
// deletes it), and it must never be deleted explicitly while held. A counted
// buffer that no holder took (count 0) is given back like any other.
//
// Size and offset invariants: size never exceeds capacity and offset never
// exceeds size, so [data, data + size) always lies inside the block.
// Not guarded: only the current owner touches a buffer.
class AVBuffer : public AVValue {
public:
    AVBuffer();
    explicit AVBuffer(int type);
    AVBuffer(const AVBuffer&) = delete;
    AVBuffer& operator=(const AVBuffer&) = delete;
    // Frees the data block, then releases the pool.
    ~AVBuffer() override;

    // Adopts `block` (freed later with array delete) as the data with size
    // and capacity n; returns 0. The block held before is not freed: the
    // caller takes it out first (getMutData()) and owns it.
    virtual int setRefData(unsigned char* block, unsigned long n);
    // A block of at least n bytes: the current one when large enough (size
    // kept), else a new one (size 0, capacity n). Null for 0 or when the
    // allocation fails.
    virtual unsigned char* allocData(unsigned long n);
    // Copies len bytes and zeroes pad bytes after them; size becomes len.
    // Nothing happens for a null src, a negative len or pad, or len + pad <= 0.
    virtual void fill(const unsigned char* src, int len, int pad);
    // Size becomes n (sign-extended), capped at the capacity.
    virtual void setSize(int n);
    // Offset becomes o (sign-extended, compared unsigned), capped at the size.
    virtual void setOffset(int o);
    // Offset 0, then back to the pool (link cleared first) or deleted. Returns 0.
    virtual int giveBack();
    // A plain AVBuffer of the same type holding a copy of the data.
    virtual AVBuffer* clone();
    // Copies type, size and data (a new block of exactly size bytes) to dst;
    // not the pool link nor the offset.
    virtual void cloneTo(AVBuffer* dst);
    // Copies the data of a source of the same type; otherwise empties size
    // and capacity.
    virtual void cloneFrom(AVBuffer* src);
    virtual unsigned char* getMutData();
    virtual const unsigned char* getData() const;
    virtual unsigned long getSize() const;
    virtual unsigned long getOffset() const;
    virtual int bufType() const;

    // Takes a reference to pool (null allowed) and releases the old one.
    void setRecycle(AVRecycle* pool);
    AVRecycle* getRecycle() const { return mRecycle; }
    unsigned long getCapacity() const { return mCapacity; }

protected:
    // True for a counted buffer (one that also derives from BaseRef) whose
    // count a holder has taken; such a buffer is not given back.
    bool isHeldByCount() const;

    AVRecycle* mRecycle = nullptr; // owns one reference
    int32_t mType = kBufferUntyped;
    unsigned long mSize = 0;
    unsigned long mOffset = 0;
    unsigned long mCapacity = 0;
    unsigned char* mData = nullptr; // owned, array delete
};

} // namespace zvm
} // namespace xq
} // namespace com
