/*
 * Moves resource bytes from a writer to a reader through circular arrays, through a window onto a
 * cache file with a ring in front, or as a bare offset that stores nothing. A ring takes bytes by
 * copy (write) or in place (reserve, then fill, then unwritten and markWritten), and gives them
 * back by copy, through a writer callback, or by peek and consumeRead. Each ring and file window
 * guards its state with its own mutex; epochs and generations expose work that a reset or close
 * overtook while that mutex was free. The pool's rings go to file windows at their first reset and
 * return when the window is destroyed.
 */
#include "loader/storage/holder/MDLRingBuffer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "loader/storage/file/MDLFileReadWrite.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
// Epochs of in-place writing, unique in the process.
std::atomic<uint64_t> gNextEpoch{1};

// A steady clock does not jump with the wall clock, so differences between two calls are usable as
// durations; the value itself has no calendar meaning.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

MDLDataWriter::~MDLDataWriter() = default;
MDLBuffer::~MDLBuffer() = default;

// --- MDLRingBuffer

MDLRingBuffer::MDLRingBuffer(unsigned long capacity, unsigned long long off)
    : MDLBuffer(kRing), mReadOff(off), mWriteOff(off), mCapacity(capacity), mArrayCap(capacity),
      mEpoch(gNextEpoch++) {
    // With capacity 0 there is no array: write clips every length to 0 and reserve tests mData, so
    // neither touches the null pointer.
    if (capacity > 0) {
        mArray = std::make_shared<std::vector<unsigned char>>(capacity, 0);
        mData = mArray->data();
    }
}

MDLRingBuffer::~MDLRingBuffer() = default;

int64_t MDLRingBuffer::getReadOff() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int64_t>(mReadOff);
}

int64_t MDLRingBuffer::getWriteOff() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int64_t>(mWriteOff);
}

int64_t MDLRingBuffer::getFreeSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int64_t>(freeLocked());
}

// Readable and unwritten bytes both end at the write index and so overlap; the larger count covers
// both. With capacity 100, array 150, 20 readable and 90 unwritten, the result is min(80, 60) =
// 60.
uint64_t MDLRingBuffer::freeLocked() const {
    // Readable bytes stay within the capacity; unwritten ones within the array.
    return std::min(mCapacity - mSize, mArrayCap - std::max(mSize, mUnwritten));
}

void MDLRingBuffer::setWriteBehind(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    mWriteBehind = bytes;
    // Less memory at once when nothing is in it; more only once used.
    if (mCapacity + bytes < mArrayCap && mSize == 0 && mUnwritten == 0 && mLent == 0) resizeArrayLocked();
}

uint64_t MDLRingBuffer::arrayBytesForTesting() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mArray ? mArray->size() : 0;
}

// Callers must first check that nothing is readable, unwritten or lent, because no bytes are
// carried over. Offsets and epoch stay as they are.
void MDLRingBuffer::resizeArrayLocked() {
    // Empty: an array a span or a copy still points into stays with it.
    mArrayCap = mCapacity + mWriteBehind;
    mArray = std::make_shared<std::vector<unsigned char>>(mArrayCap, 0);
    mData = mArray->data();
    mReadIndex = mWriteIndex = 0;
}

int64_t MDLRingBuffer::getSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int64_t>(mSize);
}

void MDLRingBuffer::setMode(BufferMode mode) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMode = mode;
}

int64_t MDLRingBuffer::write(const unsigned char* data, unsigned long len) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Bytes written in place are stored first.
    if (mUnwritten > 0 || mLent > 0) return 0;
    // Taking less than asked is normal for a nearly full ring; the caller has to offer the
    // remainder again.
    const uint64_t n = std::min<uint64_t>(len, mCapacity - mSize);
    if (n == 0) return 0;
    if (mMode == kModeStore) {
        // The copy splits where the array ends. With an array of 10, write index 8 and n = 5, two
        // bytes go to 8 and 9, three to 0 to 2, and the index becomes 3.
        const uint64_t first = std::min(n, mArrayCap - mWriteIndex);
        std::memcpy(mData + mWriteIndex, data, first);
        if (n > first) std::memcpy(mData, data + first, n - first);
        mWriteIndex = (mWriteIndex + n) % mArrayCap;
        mSize += n;
    }
    mWriteOff += n;
    return static_cast<int64_t>(n);
}

// The mutex must be held and n must not exceed mSize. Nothing is consumed here, so the same bytes
// can be copied again.
size_t MDLRingBuffer::copyOut(unsigned char* dst, uint64_t n) const {
    const uint64_t first = std::min(n, mArrayCap - mReadIndex);
    std::memcpy(dst, mData + mReadIndex, first);
    if (n > first) std::memcpy(dst + first, mData, n - first);
    return n;
}

// n must not exceed mSize, or the unsigned size would wrap around. mUnwritten is left alone: bytes
// read before they were stored keep their place in the array. The notification serves both
// waitForWrite and waitForRoom.
void MDLRingBuffer::consume(uint64_t n) {
    if (n == 0) return;
    mReadIndex = (mReadIndex + n) % mArrayCap;
    mReadOff += n;
    mSize -= n;
    mCond.notify_all();
}

int64_t MDLRingBuffer::readWithOutFlush(unsigned char* dst, unsigned long len) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mMode == kModeSkip) return 0;
    return static_cast<int64_t>(copyOut(dst, std::min<uint64_t>(mSize, len)));
}

int64_t MDLRingBuffer::readWithFlush(unsigned char* dst, unsigned long len) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mMode == kModeSkip) return 0;
    const uint64_t n = copyOut(dst, std::min<uint64_t>(mSize, len));
    consume(n);
    return static_cast<int64_t>(n);
}

void MDLRingBuffer::flushReadOff(unsigned long len) {
    std::lock_guard<std::mutex> lock(mMutex);
    consume(std::min<uint64_t>(mSize, len));
}

int MDLRingBuffer::readBy(MDLDataWriter* writer) {
    if (!writer) return 0;
    std::lock_guard<std::mutex> lock(mMutex);
    uint64_t total = 0;
    // A second round is needed when the bytes wrap. With an array of 10, read index 7 and 6 bytes,
    // the writer gets 3 bytes, the index wraps to 0, and it gets the other 3.
    for (int piece = 0; piece < 2 && mSize > 0; ++piece) {
        const uint64_t n = std::min(mSize, mArrayCap - mReadIndex);
        // writeData takes an int length, so a larger run is cut to INT_MAX.
        const int len = static_cast<int>(std::min<uint64_t>(n, INT_MAX));
        int taken = writer->writeData(mData + mReadIndex, len, static_cast<long long>(mReadOff));
        // The answer is clamped to 0..len, so that a negative or oversized one cannot corrupt the
        // size and offsets in consume.
        taken = std::max(0, std::min(taken, len));
        consume(static_cast<uint64_t>(taken));
        total += static_cast<uint64_t>(taken);
        if (taken < len) break;
    }
    return static_cast<int>(total);
}

// Counts readable bytes only and ignores unwritten ones, unlike waitForRoom. The free space must
// be strictly greater than need: a ring of 1024 bytes never satisfies a need of 1024, even when
// empty, and then just a close ends the wait.
int MDLRingBuffer::waitForWrite(int need) {
    std::unique_lock<std::mutex> lock(mMutex);
    auto room = [&] { return static_cast<int64_t>(mCapacity - mSize) > need; };
    while (mState == kOpen && !room()) {
        mWriterWaiting = true;
        mCond.wait(lock);
    }
    mWriterWaiting = false;
    return mState == kOpen ? 0 : -1;
}

// Also reopens a closed ring. The mode and the array length are kept, so a caller that needs store
// mode has to set it itself.
void MDLRingBuffer::reset(unsigned long long off) {
    std::lock_guard<std::mutex> lock(mMutex);
    endSpansLocked();
    mSize = 0;
    mReadIndex = 0;
    mWriteIndex = 0;
    mReadOff = off;
    mWriteOff = off;
    mState = kOpen;
    mCond.notify_all();
}

void MDLRingBuffer::start(unsigned long long off) { reset(off); }

void MDLRingBuffer::close() {
    std::lock_guard<std::mutex> lock(mMutex);
    endSpansLocked();
    mState = kClosed;
    mCond.notify_all();
}

bool MDLRingBuffer::available() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mState == kOpen;
}

// Called with the mutex held. Swapping the array matters only while a span is out, since its
// receiver may still write into the old memory without the mutex.
void MDLRingBuffer::endSpansLocked() {
    if (mLent > 0 && mArray) {
        // The lent bytes may still be arriving: they go on in the old array.
        mArray = std::make_shared<std::vector<unsigned char>>(mArrayCap, 0);
        mData = mArray->data();
    }
    mLent = 0;
    mUnwritten = 0;
    mCloseWhenWritten = false;
    // The new number makes a late fill, markWritten or consumeRead fail its epoch test. As the
    // counter is shared by all rings, an epoch taken from one ring never matches another.
    mEpoch = gNextEpoch++;
}

bool MDLRingBuffer::reserve(uint64_t maxLen, Span* span) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!span || mState != kOpen || mMode != kModeStore || !mData || mLent > 0 || maxLen == 0) return false;
    // The one place where the array grows to a new write-behind depth; being empty, it has nothing
    // to move.
    if (mSize == 0 && mUnwritten == 0 && mArrayCap != mCapacity + mWriteBehind) resizeArrayLocked();
    const uint64_t free = freeLocked();
    if (free == 0) return false;
    // The bytes still needed start at the oldest of the read and written
    // positions; the free ones run from the write index to it, or to the end.
    const uint64_t used = std::max(mSize, mUnwritten);
    const uint64_t start = mWriteIndex;
    const uint64_t oldest = (mWriteIndex + mArrayCap - used) % mArrayCap;
    // With an array of 10, write index 3 and 6 used, the oldest byte is at 7, so 4 bytes are
    // contiguous. With write index 8 and 5 used, the oldest is at 3 and 2 bytes remain before the
    // end; the room at the front takes another reserve. A full array never gets here, as free
    // would be 0.
    const uint64_t contiguous = used == 0 || start >= oldest ? mArrayCap - start : oldest - start;
    const uint64_t n = std::min({maxLen, contiguous, free});
    span->data = mData + start;
    span->len = n;
    span->off = mWriteOff;
    span->epoch = mEpoch;
    span->keep = mArray;
    // A non-zero mLent turns away write and further reserves until fill or a new epoch clears it.
    mLent = n;
    return true;
}

// The span is over after one fill, even if n is below its length; the rest must be reserved again.
// No one is notified, because the waits in this class are for room and not for data.
bool MDLRingBuffer::fill(const Span& span, uint64_t n) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (span.epoch != mEpoch || mLent == 0) return false;
    mLent = 0;
    n = std::min(n, span.len);
    mWriteIndex = (mWriteIndex + n) % mArrayCap;
    mWriteOff += n;
    mSize += n;
    mUnwritten += n;
    return true;
}

uint64_t MDLRingBuffer::unwritten(uint64_t maxLen, Piece pieces[2], uint64_t* off, uint64_t* epoch,
                                  std::shared_ptr<std::vector<unsigned char>>* keep) {
    std::lock_guard<std::mutex> lock(mMutex);
    pieces[0] = pieces[1] = Piece();
    // Unwritten bytes are the last ones before the write offset: with write offset 500 and 120
    // unwritten, the first lies at 380. The outputs are set even when the result is 0.
    if (off) *off = mWriteOff - mUnwritten;
    if (epoch) *epoch = mEpoch;
    if (keep) *keep = mArray;
    const uint64_t n = std::min(mUnwritten, maxLen);
    if (n == 0) return 0;
    // Adding mArrayCap before subtracting keeps the unsigned value from going below zero when the
    // unwritten bytes wrap.
    const uint64_t index = (mWriteIndex + mArrayCap - mUnwritten) % mArrayCap;
    const uint64_t first = std::min(n, mArrayCap - index);
    pieces[0] = Piece{mData + index, first};
    if (n > first) pieces[1] = Piece{mData, n - first};
    return n;
}

// Bytes must be marked in order from the oldest, since only a count is kept. This frees room just
// for bytes the reader has already consumed, hence the notification.
bool MDLRingBuffer::markWritten(uint64_t epoch, uint64_t n) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (epoch != mEpoch) return false;
    mUnwritten -= std::min(n, mUnwritten);
    // Finishes a close that closeWhenWritten put off.
    if (mUnwritten == 0 && mCloseWhenWritten) {
        mCloseWhenWritten = false;
        mState = kClosed;
    }
    mCond.notify_all();
    return true;
}

void MDLRingBuffer::closeWhenWritten() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mUnwritten > 0) {
        mCloseWhenWritten = true;
        return;
    }
    endSpansLocked();
    mState = kClosed;
    mCond.notify_all();
}

bool MDLRingBuffer::closing() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mState == kOpen && mCloseWhenWritten;
}

// The wait also ends when the ring is closed, and the final room() then turns that into false.
// Room here is freeLocked, so either a read or a markWritten may be what ends the wait.
bool MDLRingBuffer::waitForRoom(int ms) {
    std::unique_lock<std::mutex> lock(mMutex);
    auto room = [&] { return mState == kOpen && freeLocked() > 0; };
    return mCond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return mState != kOpen || room(); }) && room();
}

uint64_t MDLRingBuffer::peek(uint64_t len, Piece pieces[2], uint64_t* off, uint64_t* epoch,
                             std::shared_ptr<std::vector<unsigned char>>* keep) {
    std::lock_guard<std::mutex> lock(mMutex);
    pieces[0] = pieces[1] = Piece();
    if (off) *off = mReadOff;
    if (epoch) *epoch = mEpoch;
    if (keep) *keep = mArray;
    // Offset, epoch and array are already filled in at this point, but skip mode names no bytes.
    if (mMode == kModeSkip) return 0;
    const uint64_t n = std::min<uint64_t>(mSize, len);
    if (n == 0) return 0;
    const uint64_t first = std::min(n, mArrayCap - mReadIndex);
    pieces[0] = Piece{mData + mReadIndex, first};
    if (n > first) pieces[1] = Piece{mData, n - first};
    return n;
}

bool MDLRingBuffer::consumeRead(uint64_t epoch, uint64_t off, uint64_t n) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The epoch catches a reset or close since peek; the offset catches another read or flush
    // within the same epoch, which would otherwise have its bytes consumed twice.
    if (epoch != mEpoch || off != mReadOff || n > mSize) return false;
    consume(n);
    return true;
}

// --- MDLFileRingBuffer

MDLFileRingBuffer::MDLFileRingBuffer(unsigned long, unsigned long long, int fallBackToMemory, BufferMode)
    : MDLBuffer(kFileRing), mFallBackToMemory(fallBackToMemory) {}

// The ring goes back to the pool, so the pool must outlive this buffer. The cache file is not
// owned and stays untouched.
MDLFileRingBuffer::~MDLFileRingBuffer() {
    if (!mRing) return;
    if (mPool) {
        mPool->releaseRingBuffer(mRing);
    } else {
        delete mRing;
    }
}

// Only records settings: the buffer stays closed and its size stays -1 until reset, which also
// fetches the ring. A size of 0 or less keeps the present value, at first 8 MiB for the window.
int MDLFileRingBuffer::init(MDLFileReadWrite* file, MDLRingBufferPool* pool, int capacityKb, int ringKb) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFile = file;
    mPool = pool;
    if (capacityKb > 0) mCapacity = static_cast<int64_t>(capacityKb) * 1024;
    if (ringKb > 0) mRingRequest = static_cast<int64_t>(ringKb) * 1024;
    return 0;
}

int64_t MDLFileRingBuffer::getReadOff() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReadOff;
}

int64_t MDLFileRingBuffer::getWriteOff() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWriteOff;
}

int64_t MDLFileRingBuffer::getFreeSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCapacity - mSize;
}

int64_t MDLFileRingBuffer::getSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSize;
}

int64_t MDLFileRingBuffer::getCapacity() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCapacity;
}

bool MDLFileRingBuffer::writeFailed() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWriteFailed;
}

int64_t MDLFileRingBuffer::ringEnd() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRingEnd;
}

// Totals since construction; reset does not clear them, and a write overtaken by a reset or close
// is not counted.
void MDLFileRingBuffer::getFileWriteStat(int64_t& bytes, int64_t& ms) {
    std::lock_guard<std::mutex> lock(mMutex);
    bytes = mFileBytes;
    ms = mFileMs;
}

void MDLFileRingBuffer::setMode(BufferMode mode) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mode == mMode) return;
    mMode = mode;
    mCond.notify_all();
}

int64_t MDLFileRingBuffer::write(const unsigned char* data, unsigned long len) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Both offsets move together here, so the size is unchanged and nothing reaches the file or
    // ring. The memory ring differs: its skip mode moves the write offset alone.
    if (mMode == kModeSkip) {
        mReadOff += static_cast<int64_t>(len);
        mWriteOff += static_cast<int64_t>(len);
        return static_cast<int64_t>(len);
    }
    if (mSize < 0) return 0; // never reset
    int64_t n = std::min<int64_t>(static_cast<int64_t>(len), mCapacity - mSize);
    if (n <= 0) return 0;
    if (mFile) {
        MDLFileReadWrite* file = mFile;
        const int64_t offset = mWriteOff;
        // Taken before the mutex is released, so that a reset or close during the file write can
        // be noticed afterwards. Offset and file are copied for the same reason.
        const uint64_t generation = mGeneration;
        const int64_t startMs = steadyMs();
        lock.unlock();
        const long written = file->write_l(data, offset, static_cast<long>(n));
        lock.lock();
        // The file may hold the bytes by now, but the offsets belong to a new start or a closed
        // buffer, so nothing is added.
        if (generation != mGeneration) return 0;
        if (written > 0) mFileBytes += written;
        mFileMs += steadyMs() - startMs;
        if (written < n) {
            mWriteFailed = true;
            if (mMayRetry) {
                mMayRetry = false;
                if (mFallBackToMemory) {
                    mFile = nullptr;
                    // Without the file the bytes can live only in the ring, so the window shrinks
                    // to the ring's capacity and n is clipped again to match.
                    mCapacity = mRing ? mRing->getCapacity() : 0;
                    n = std::min<int64_t>(static_cast<int64_t>(len), mCapacity - mSize);
                    if (n <= 0) return 0;
                }
            }
        }
    }
    // -1 means the ring still holds all that the window holds. The first write that does not fit
    // fixes the ring end, and the ring gets nothing more until reset, as its bytes must stay one
    // unbroken range. With write offset 1000, 300 free and n = 500, the ring end is 1300 and bytes
    // from there on are read from the file.
    if (mRingEnd == -1 && mRing) {
        const int64_t ringFree = mRing->getFreeSize();
        if (ringFree < n) {
            mRingEnd = mWriteOff + ringFree;
            if (ringFree > 0) mRing->write(data, static_cast<unsigned long>(ringFree));
        } else {
            mRing->write(data, static_cast<unsigned long>(n));
        }
    }
    mWriteOff += n;
    mSize += n;
    return n;
}

// Needs the mutex. The inner min keeps a huge length from turning negative in the cast, and the
// initial size of -1 yields 0.
int64_t MDLFileRingBuffer::readLocked(unsigned char* dst, unsigned long len, bool flush) {
    const int64_t m = std::min<int64_t>(mSize, static_cast<int64_t>(std::min<unsigned long>(len, INT64_MAX)));
    if (m <= 0) return 0;
    int64_t got = 0;
    if (mRingEnd == -1) {
        if (mRing) {
            got = flush ? mRing->readWithFlush(dst, static_cast<unsigned long>(m))
                        : mRing->readWithOutFlush(dst, static_cast<unsigned long>(m));
        }
    } else {
        // One read can cross the ring end. At read offset 1200 with ring end 1300 and m = 250, the
        // ring gives 100 bytes and the file the other 150 from offset 1300.
        if (mRing && mReadOff < mRingEnd) {
            const unsigned long k = static_cast<unsigned long>(std::min(m, mRingEnd - mReadOff));
            got = flush ? mRing->readWithFlush(dst, k) : mRing->readWithOutFlush(dst, k);
        }
        if (m > got && mFile) {
            const long r = mFile->read_l(dst + got, mReadOff + got, static_cast<long>(m - got));
            if (r > 0) got += r;
        }
    }
    // Moves by what was really got, not by m, so bytes missed in a short read remain to be read.
    if (flush && got > 0) {
        mReadOff += got;
        mSize -= got;
        mCond.notify_all();
    }
    return got;
}

int64_t MDLFileRingBuffer::readWithOutFlush(unsigned char* dst, unsigned long len) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mMode == kModeSkip) return 0;
    return readLocked(dst, len, false);
}

int64_t MDLFileRingBuffer::readWithFlush(unsigned char* dst, unsigned long len) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mMode == kModeSkip) return 0;
    const int64_t got = readLocked(dst, len, true);
    // Tells bytes that are due but could not be read apart from an empty window, which gives 0.
    if (got == 0 && mReadOff < mWriteOff) return kErrNotReadable;
    return got;
}

void MDLFileRingBuffer::flushReadOff(unsigned long len) {
    std::lock_guard<std::mutex> lock(mMutex);
    const int64_t n = std::min<int64_t>(mSize, static_cast<int64_t>(std::min<unsigned long>(len, INT64_MAX)));
    if (n <= 0) return;
    // The ring clips the length to its own content. If it holds 100 bytes and 250 are flushed, it
    // drops 100 while the window moves by 250, so ring and window offsets agree up to the ring
    // end.
    if (mRing) mRing->flushReadOff(len);
    mReadOff += n;
    mSize -= n;
    mCond.notify_all();
}

// Must come before the first write. It also reopens the buffer and returns it to store mode.
void MDLFileRingBuffer::reset(unsigned long long off) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSize = 0;
    mReadOff = static_cast<int64_t>(off);
    mWriteOff = static_cast<int64_t>(off);
    mState = MDLRingBuffer::kOpen;
    mMode = kModeStore;
    mWriteFailed = false;
    ++mGeneration;
    // The ring is fetched once and kept for later resets. A request of 0 gets the pool's default
    // size.
    if (!mRing && mPool) mRing = mPool->getRingBuffer(static_cast<int>(mRingRequest / 1024));
    if (mRing) {
        // A pooled ring may come back in skip mode.
        mRing->setMode(kModeStore);
        mRing->reset(off);
        mRingEnd = -1;
    } else {
        // Without a ring, a ring end equal to the start offset sends every read to the file.
        mRingEnd = static_cast<int64_t>(off);
    }
    mCond.notify_all();
}

void MDLFileRingBuffer::increaseCapacity(int64_t len) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Only a file can back a larger window; in memory alone the ring's capacity is the bound.
    if (len > 0 && mFile) mCapacity += len;
}

// Returns -1 at once before the first reset, because the buffer starts closed.
int MDLFileRingBuffer::waitForWrite(int need) {
    std::unique_lock<std::mutex> lock(mMutex);
    auto room = [&] { return mCapacity - mSize > need; };
    while (mState == MDLRingBuffer::kOpen && !room()) {
        mWriterWaiting = true;
        mCond.wait(lock);
    }
    mWriterWaiting = false;
    return mState == MDLRingBuffer::kOpen ? 0 : -1;
}

// The new generation keeps a file write in progress from adding its bytes. The ring is kept until
// destruction.
void MDLFileRingBuffer::close() {
    std::lock_guard<std::mutex> lock(mMutex);
    mState = MDLRingBuffer::kClosed;
    ++mGeneration;
    mCond.notify_all();
}

bool MDLFileRingBuffer::available() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mState == MDLRingBuffer::kOpen;
}

// --- MDLDummyRingBuffer

MDLDummyRingBuffer::MDLDummyRingBuffer(unsigned long, unsigned long long off)
    : MDLBuffer(kDummy), mWriteOff(static_cast<int64_t>(off)) {}

int64_t MDLDummyRingBuffer::getWriteOff() { return mWriteOff.load(); }

// Accepts any length whole, since no room is ever used up. The atomic offset stands in for a
// mutex.
int64_t MDLDummyRingBuffer::write(const unsigned char*, unsigned long len) {
    mWriteOff.fetch_add(static_cast<int64_t>(len));
    return static_cast<int64_t>(len);
}

void MDLDummyRingBuffer::reset(unsigned long long off) { mWriteOff.store(static_cast<int64_t>(off)); }

// --- MDLRingBufferPool

MDLRingBufferPool::MDLRingBufferPool(int limit) : mLimit(limit > 0 ? limit : kDefaultLimit) {}

// Frees just the rings lying in the pool; those handed out belong to their holders.
MDLRingBufferPool::~MDLRingBufferPool() {
    for (auto& entry : mBuffers) {
        for (MDLRingBuffer* buffer : entry.second) delete buffer;
    }
}

void MDLRingBufferPool::preAllocBuffers(int n) {
    if (n <= 0 || n > mLimit) n = mLimit;
    std::lock_guard<std::mutex> lock(mMutex);
    // The map is keyed by capacity in bytes, not KiB.
    std::list<MDLRingBuffer*>& list = mBuffers[static_cast<int>(kDefaultCapacity)];
    for (int i = 0; i < n; ++i) {
        list.push_back(new MDLRingBuffer(kDefaultCapacity, 0));
        ++mCount;
    }
}

MDLRingBuffer* MDLRingBufferPool::getRingBuffer(int kb) {
    // The clip keeps kb * 1024 within an int.
    const int capacity = kb > 0 ? std::min(kb, INT_MAX / 1024) * 1024 : static_cast<int>(kDefaultCapacity);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mBuffers.find(capacity);
        if (it != mBuffers.end() && !it->second.empty()) {
            MDLRingBuffer* buffer = it->second.front();
            it->second.pop_front();
            if (it->second.empty()) mBuffers.erase(it);
            // Rings handed out do not count towards the limit, which bounds idle ones.
            --mCount;
            return buffer;
        }
    }
    // Allocated after the mutex is released, so that zeroing a large array does not hold up other
    // tasks.
    return new MDLRingBuffer(static_cast<unsigned long>(capacity), 0);
}

// Takes ownership: the ring may be deleted here, so the caller must drop its pointer.
void MDLRingBufferPool::releaseRingBuffer(MDLRingBuffer* buffer) {
    if (!buffer) return;
    // What a task left unread goes with it (every user starts the ring
    // afresh), so that the array shrinks back to the capacity at once.
    buffer->reset(0);
    buffer->setWriteBehind(0);
    const int capacity = static_cast<int>(buffer->getCapacity());
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCount >= mLimit) {
        auto victim = mBuffers.end();
        // The map is ordered, so the victim comes from the smallest other capacity. With limit 6
        // and six 1 MiB rings pooled, a released 2 MiB ring replaces the oldest of them, while a
        // seventh 1 MiB ring is deleted.
        for (auto it = mBuffers.begin(); it != mBuffers.end(); ++it) {
            if (it->first != capacity && !it->second.empty()) {
                victim = it;
                break;
            }
        }
        if (victim == mBuffers.end()) {
            delete buffer;
            return;
        }
        delete victim->second.front();
        victim->second.pop_front();
        if (victim->second.empty()) mBuffers.erase(victim);
        --mCount;
    }
    mBuffers[capacity].push_back(buffer);
    ++mCount;
}

int MDLRingBufferPool::count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCount;
}

// A copy made under the mutex, so it may be out of date once returned.
std::map<int, int> MDLRingBufferPool::counts() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::map<int, int> out;
    for (const auto& entry : mBuffers) out[entry.first] = static_cast<int>(entry.second.size());
    return out;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
