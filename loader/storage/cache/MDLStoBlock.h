#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// Memory blocks of the storage caches and the process-wide pool that hands
// them out. A block holds one piece of a resource (kStoPieceSize bytes, less
// for a resource's last piece) and the ordered list of the ranges written
// into it, so that readers see only written bytes.
//
// Pool locks: the free-list mutex, then the observer mutex. Observers are
// called with the observer mutex held, on the thread that changed the pool:
// they must only queue work. Callers that hold a lock of their own while
// asking the pool (a cache's buffers mutex) take it before the pool's.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

constexpr int kStoPieceSize = 262144;
constexpr int64_t kStoEarlyExhaustMargin = 5242880;

struct RangePair {
    int32_t first = 0;  // offset of the slice in its block
    int32_t second = 0; // its length
    bool operator==(const RangePair& other) const { return first == other.first && second == other.second; }
};

class MDLStoBlock {
public:
    virtual ~MDLStoBlock();
    // Bytes of the slice holding off, up to its end; 0 when none, -1 for bad arguments.
    virtual int read(uint8_t* dst, int len, int off) = 0;
    // Bytes stored at off (cut at the block end); -1 for bad arguments.
    // `unflushed` becomes true when the write took back the flushed state.
    virtual int write(const uint8_t* src, int len, int off, bool& unflushed) = 0;
    virtual uint8_t* getInternalBuf() = 0;
    // The first slice starting at or after off.
    virtual const uint8_t* getFollowSlice(int off, int& size, int& sliceOff) = 0;
    // The slice containing off (the pointer is its start).
    virtual const uint8_t* getLocatedSlice(int off, int& size, int& sliceOff) = 0;
    virtual int getCapcity() const = 0;
    virtual int getBaseOff() const = 0;
    virtual void setBaseOff(int off) = 0;
    virtual bool getFinished() const = 0;
    virtual void setFlushed(bool flushed) = 0;
    // Flushed only when the block's slices are exactly those given.
    virtual void setFlushed(bool flushed, const std::vector<RangePair>& slices) = 0;
    virtual bool getFlushed() const = 0;
    virtual int initSliceState(int off, int size) = 0;
    virtual void resetState() = 0;
    virtual int getBufferLen(int off) = 0;
    virtual void getAllSlice(std::vector<RangePair>& out) = 0;
};

class MDLStoBlockImp : public MDLStoBlock {
public:
    explicit MDLStoBlockImp(int size);
    ~MDLStoBlockImp() override;
    MDLStoBlockImp(const MDLStoBlockImp&) = delete;
    MDLStoBlockImp& operator=(const MDLStoBlockImp&) = delete;

    int read(uint8_t* dst, int len, int off) override;
    int write(const uint8_t* src, int len, int off, bool& unflushed) override;
    uint8_t* getInternalBuf() override { return mBuf; }
    const uint8_t* getFollowSlice(int off, int& size, int& sliceOff) override;
    const uint8_t* getLocatedSlice(int off, int& size, int& sliceOff) override;
    int getCapcity() const override { return mCapacity; }
    int getBaseOff() const override { return mBaseOff.load(std::memory_order_acquire); }
    void setBaseOff(int off) override;
    bool getFinished() const override { return mFinished.load(std::memory_order_acquire); }
    void setFlushed(bool flushed) override { mFlushed.store(flushed, std::memory_order_release); }
    void setFlushed(bool flushed, const std::vector<RangePair>& slices) override;
    bool getFlushed() const override { return mFlushed.load(std::memory_order_acquire); }
    int initSliceState(int off, int size) override;
    void resetState() override;
    int getBufferLen(int off) override;
    void getAllSlice(std::vector<RangePair>& out) override;

private:
    // Index of the slice containing off, or -1.
    int locatedLocked(int off) const;
    void updateFinishedLocked();

    uint8_t* mBuf = nullptr;
    int mCapacity = 0;
    std::atomic<bool> mFinished{false};
    std::atomic<bool> mFlushed{false};
    std::atomic<int> mBaseOff{0};
    std::vector<RangePair> mBufSlices; // non-empty, ordered, neither overlapping nor touching
    mutable std::mutex mMutex;
};

class MDLStoBlockPoolObserver {
public:
    virtual ~MDLStoBlockPoolObserver();
    virtual void onBlocksAvailable() = 0;
    virtual void onBlocksExhaust() = 0;
};

class MDLStoBlockPool {
public:
    static MDLStoBlockPool* instance();

    // Empty when the size is invalid or the memory limit is reached.
    std::shared_ptr<MDLStoBlock> getBlock(int size);
    // Gives a block back; it enters the free list only when the caller held
    // its last reference (pass it by moving it in).
    void releaseBlock(std::shared_ptr<MDLStoBlock> block);
    // From a block's destructor.
    void BlockDestruct(int size);
    void releaseAllFreeBlocks();
    void registerObserver(MDLStoBlockPoolObserver* observer);
    void unRegisterObserver(MDLStoBlockPoolObserver* observer);
    int64_t getTotaMemSize() const;
    bool isMemSufficient() const;
    void notifyMemAvailable();

    void setMaxFreeBlocksSize(int64_t size) { mMaxFreeBlocksSize.store(size); }
    int64_t maxBlocksSize() const { return mMaxBlocksSize.load(); }
    int64_t curBlocksSize() const { return mCurBlocksSize.load(); }
    int64_t curFreeBlocksSize() const { return mCurFreeBlocksSize.load(); }
    bool exhausted() const { return mExhausted.load(); }

    // For tests: the pool's settings, normally read once at creation.
    void configure(int64_t maxBlocksSize, int64_t maxFreeBlocksSize, bool countInUseOnly, int disableDisk);

private:
    MDLStoBlockPool();
    void notifyExhaust(int size);

    std::atomic<int64_t> mMaxBlocksSize{104857600};
    std::atomic<int64_t> mMaxFreeBlocksSize{5242880};
    std::atomic<int64_t> mCurBlocksSize{0};
    std::atomic<int64_t> mCurFreeBlocksSize{0};
    std::mutex mFreeMutex;
    std::map<int, std::vector<std::shared_ptr<MDLStoBlock>>> mFreeBlocks;
    std::mutex mObserverMutex;
    std::atomic<bool> mExhausted{false};
    std::list<MDLStoBlockPoolObserver*> mObservers;
    std::atomic<bool> mCountInUseOnly{false};
    std::atomic<int> mDisableDisk{0};
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
