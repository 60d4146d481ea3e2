#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "loader/core/MDLComponents.h"

// Byte buffers between a task's downloader and its reader, in resource
// offsets: a buffer holds the bytes from its read offset up to its write
// offset; writing appends at the write offset, reading consumes from the
// read offset. The downloader's thread writes and may wait for room in
// waitForWrite; the reader's thread reads, flushes and wakes it; close wakes
// it for good.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLFileReadWrite;
class MDLRingBufferPool;

// Takes bytes handed out by MDLRingBuffer::readBy (the download task).
class MDLDataWriter {
public:
    virtual ~MDLDataWriter();
    // The bytes taken.
    virtual int writeData(unsigned char* data, int len, long long off) = 0;
};

class MDLBuffer {
public:
    // 1 stores and returns data; 0 only moves offsets (see each kind).
    enum BufferMode : int { kModeSkip = 0, kModeStore = 1 };
    enum Type : int { kRing = 0, kFileRing = 1, kDummy = 3 };

    explicit MDLBuffer(int type) : mType(type) {}
    virtual ~MDLBuffer();
    MDLBuffer(const MDLBuffer&) = delete;
    MDLBuffer& operator=(const MDLBuffer&) = delete;

    virtual int64_t getReadOff() = 0;
    virtual int64_t getWriteOff() = 0;
    virtual int64_t getFreeSize() = 0;
    virtual int64_t getSize() = 0;
    virtual int64_t getCapacity() = 0;
    virtual void setMode(BufferMode mode) = 0;
    virtual int64_t write(const unsigned char* data, unsigned long len) = 0;
    // 0 once the free space exceeds `need`; -1 when the buffer is closed.
    virtual int waitForWrite(int need) = 0;
    virtual int64_t readWithFlush(unsigned char* dst, unsigned long len) = 0;
    virtual int64_t readWithOutFlush(unsigned char* dst, unsigned long len) = 0;
    virtual void flushReadOff(unsigned long len) = 0;
    virtual void reset(unsigned long long off) = 0;
    virtual void close() = 0;
    virtual bool available() = 0;
    virtual int type() { return mType; }

protected:
    const int mType;
};

// A fixed-capacity circular buffer in memory.
class MDLRingBuffer : public MDLBuffer {
public:
    enum State : int { kOpen = 1, kClosed = 2 };

    MDLRingBuffer(unsigned long capacity, unsigned long long off);
    ~MDLRingBuffer() override;

    int64_t getReadOff() override;
    int64_t getWriteOff() override;
    int64_t getFreeSize() override;
    int64_t getSize() override;
    int64_t getCapacity() override { return static_cast<int64_t>(mCapacity); }
    void setMode(BufferMode mode) override;
    // Clipped to the free space; in mode 0 nothing is stored but the write
    // offset still advances.
    int64_t write(const unsigned char* data, unsigned long len) override;
    int waitForWrite(int need) override;
    int64_t readWithFlush(unsigned char* dst, unsigned long len) override;
    int64_t readWithOutFlush(unsigned char* dst, unsigned long len) override;
    void flushReadOff(unsigned long len) override;
    void reset(unsigned long long off) override;
    void close() override;
    bool available() override;
    void start(unsigned long long off);
    // Hands the stored bytes to the writer in at most two pieces (the second
    // only when the first was taken whole) and consumes what it took. The
    // writer runs under this buffer's mutex and must not call back into it.
    int readBy(MDLDataWriter* writer);

    // Writing in place, by one writer at a time, for a holder that stores
    // the bytes elsewhere too. reserve lends free bytes at the write offset,
    // up to the end of the array; fill makes the first of them readable at
    // once, and "unwritten" until markWritten says they are stored. Their
    // room is free again only once they are both read and written. The
    // readable bytes stay within the capacity; with a write-behind depth the
    // array is that much longer, so that read bytes may wait there for their
    // store while the receiver goes on: free size = min(capacity - size,
    // capacity + depth - max(size, unwritten)). Lent or unwritten bytes keep
    // write from taking any. A reset or close ends the epoch: every span
    // ends, and the array a span points into stays alive with it while the
    // ring goes on in a new one; unwritten bytes are dropped (their holder
    // stores them first).
    struct Span {
        unsigned char* data = nullptr;
        uint64_t len = 0;
        uint64_t off = 0;
        uint64_t epoch = 0;
        std::shared_ptr<std::vector<unsigned char>> keep;
    };
    struct Piece {
        const unsigned char* data = nullptr;
        uint64_t len = 0;
    };
    // False without room, while a span is out, when closed or in mode 0.
    bool reserve(uint64_t maxLen, Span* span);
    // n of the span's bytes were received (0 gives the span back); false
    // when the span ended meanwhile.
    bool fill(const Span& span, uint64_t n);
    // The unwritten bytes in order, at most maxLen of them in at most two
    // pieces: their count, first offset, epoch and the array they lie in
    // (valid while kept; nothing overwrites them before markWritten).
    uint64_t unwritten(uint64_t maxLen, Piece pieces[2], uint64_t* off, uint64_t* epoch,
                       std::shared_ptr<std::vector<unsigned char>>* keep);
    // The first n unwritten bytes are stored; false when the epoch ended.
    bool markWritten(uint64_t epoch, uint64_t n);
    // Closes now, or once the unwritten bytes are written.
    void closeWhenWritten();
    // Open only until its unwritten bytes are written (closeWhenWritten).
    bool closing();
    // Bytes read but not yet stored may take this much memory beyond the
    // capacity. The array grows at the next reserve that finds the ring
    // empty, and shrinks then or at once when empty (the pool sets 0).
    void setWriteBehind(uint64_t bytes);
    // Test seam: the bytes of the array the ring holds now.
    uint64_t arrayBytesForTesting();
    // Waits up to `ms` for free bytes (reads make them); false without.
    bool waitForRoom(int ms);
    // Reading with the copy made outside the mutex: peek names the readable
    // bytes at the read offset (at most len) in up to two pieces, with their
    // offset, epoch and array; nothing writes them until they are consumed.
    // consumeRead then consumes n of them, unless the read offset moved or
    // the epoch ended meanwhile (false: the copy is void).
    uint64_t peek(uint64_t len, Piece pieces[2], uint64_t* off, uint64_t* epoch,
                  std::shared_ptr<std::vector<unsigned char>>* keep);
    bool consumeRead(uint64_t epoch, uint64_t off, uint64_t n);

private:
    size_t copyOut(unsigned char* dst, uint64_t n) const;
    uint64_t freeLocked() const;
    void resizeArrayLocked();
    void consume(uint64_t n);
    // A new epoch; an array a span still points into stays with the span.
    void endSpansLocked();

    uint64_t mReadOff;
    uint64_t mWriteOff;
    uint64_t mSize = 0;
    const uint64_t mCapacity;
    uint64_t mArrayCap; // capacity + write-behind depth, or capacity
    uint64_t mWriteBehind = 0;
    uint64_t mReadIndex = 0;
    uint64_t mWriteIndex = 0;
    std::shared_ptr<std::vector<unsigned char>> mArray;
    unsigned char* mData = nullptr;
    uint64_t mUnwritten = 0;
    uint64_t mLent = 0;
    uint64_t mEpoch;
    bool mCloseWhenWritten = false;
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mWriterWaiting = false;
    int mState = kOpen;
    BufferMode mMode = kModeStore;
};

// A window onto the task's cache file with a memory ring in front of it:
// after reset, writes go to the file and, while the ring has room, to the
// ring too; reads below the ring end come from the ring, the rest from the
// file. One writer thread at a time; the cache file is written with this
// buffer's mutex released (the file notifies the host), and a write that a
// reset or close overtakes adds nothing to the buffer.
class MDLFileRingBuffer : public MDLBuffer {
public:
    // -10009: data was expected but could not be read.
    static constexpr int64_t kErrNotReadable = -10009;

    // Keeps only the fall-back flag.
    MDLFileRingBuffer(unsigned long capacity, unsigned long long off, int fallBackToMemory, BufferMode mode);
    ~MDLFileRingBuffer() override;

    // Sizes in KiB; each taken when above 0. 0.
    int init(MDLFileReadWrite* file, MDLRingBufferPool* pool, int capacityKb, int ringKb);

    int64_t getReadOff() override;
    int64_t getWriteOff() override;
    int64_t getFreeSize() override;
    int64_t getSize() override;
    int64_t getCapacity() override;
    void setMode(BufferMode mode) override;
    int64_t write(const unsigned char* data, unsigned long len) override;
    int waitForWrite(int need) override;
    int64_t readWithFlush(unsigned char* dst, unsigned long len) override;
    int64_t readWithOutFlush(unsigned char* dst, unsigned long len) override;
    void flushReadOff(unsigned long len) override;
    void reset(unsigned long long off) override;
    void close() override;
    bool available() override;
    void increaseCapacity(int64_t len);

    bool writeFailed();
    int64_t ringEnd();
    void getFileWriteStat(int64_t& bytes, int64_t& ms);

private:
    int64_t readLocked(unsigned char* dst, unsigned long len, bool flush);

    bool mWriterWaiting = false;
    int mState = MDLRingBuffer::kClosed;
    int64_t mCapacity = 8388608;
    int64_t mSize = -1;
    int64_t mRingRequest = 0;
    BufferMode mMode = kModeStore;
    MDLRingBuffer* mRing = nullptr;
    MDLFileReadWrite* mFile = nullptr;
    MDLRingBufferPool* mPool = nullptr;
    int64_t mReadOff = -1;
    int64_t mWriteOff = -1;
    int64_t mRingEnd = -1;
    std::mutex mMutex;
    std::condition_variable mCond;
    int64_t mFileBytes = 0;
    int64_t mFileMs = 0;
    bool mWriteFailed = false;
    bool mMayRetry = true;
    const int mFallBackToMemory;
    uint64_t mGeneration = 0; // advanced by reset and close
};

// Stores nothing; only advances a write offset (tasks that are not played).
class MDLDummyRingBuffer : public MDLBuffer {
public:
    MDLDummyRingBuffer(unsigned long capacity, unsigned long long off);

    int64_t getReadOff() override { return 0; }
    int64_t getWriteOff() override;
    int64_t getFreeSize() override { return kSize; }
    int64_t getSize() override { return kSize; }
    int64_t getCapacity() override { return kSize; }
    void setMode(BufferMode) override {}
    int64_t write(const unsigned char* data, unsigned long len) override;
    int waitForWrite(int) override { return 0; }
    int64_t readWithFlush(unsigned char*, unsigned long) override { return 0; }
    int64_t readWithOutFlush(unsigned char*, unsigned long) override { return 0; }
    void flushReadOff(unsigned long) override {}
    void reset(unsigned long long off) override;
    void close() override {}
    bool available() override { return false; }

private:
    static constexpr int64_t kSize = 1048576;
    std::atomic<int64_t> mWriteOff;
};

// The process-wide pool of ring buffers, kept by capacity.
class MDLRingBufferPool : public IMDLRingBufferPool {
public:
    static constexpr int kDefaultLimit = 6;
    static constexpr unsigned long kDefaultCapacity = 1048576;

    // A limit of 0 or less means 6.
    explicit MDLRingBufferPool(int limit);
    ~MDLRingBufferPool() override;
    MDLRingBufferPool(const MDLRingBufferPool&) = delete;
    MDLRingBufferPool& operator=(const MDLRingBufferPool&) = delete;

    // n new 1 MiB buffers; the limit when n is 0 or less or above it.
    void preAllocBuffers(int n) override;
    // A pooled buffer of exactly kb KiB (1 MiB for kb <= 0), handed out as it
    // is (the caller resets it), or a new one.
    MDLRingBuffer* getRingBuffer(int kb);
    // Keeps the buffer; a full pool first drops its oldest buffer of another
    // capacity, or else drops the released one.
    void releaseRingBuffer(MDLRingBuffer* buffer);

    int limit() const { return mLimit; }
    int count();
    // Pooled buffers of each capacity.
    std::map<int, int> counts();

private:
    const int mLimit;
    int mCount = 0;
    std::mutex mMutex;
    std::map<int, std::list<MDLRingBuffer*>> mBuffers;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
