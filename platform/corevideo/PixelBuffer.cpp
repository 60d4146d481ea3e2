/*
 * Allocates reference-counted picture buffers and recycles them through pools. PixelBufferCreate
 * and PixelBufferPoolCreatePixelBuffer both reach allocate(), which turns a format's Layout into
 * plane sizes and places the planes in one aligned block. When the last reference goes,
 * PixelBufferRelease puts a pooled buffer on its PoolState's idle list, where the next request to
 * the pool finds it, or deletes it. The pool and its buffers share the PoolState through
 * shared_ptr, so it stays valid in whichever order they are released. Reference and lock counts
 * are atomic; the idle list and the attachments are each guarded by a mutex.
 */
#include "platform/corevideo/PixelBuffer.h"
#include "platform/corevideo/PixelBufferAttachments.h"
#include "platform/corevideo/PixelBufferTesting.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace zvplatform {
namespace corevideo {

namespace {

constexpr size_t kRowAlignment = 64;
// Larger sizes are refused rather than risk overflowing the size arithmetic.
constexpr int kMaxDimension = 16384;

// Injected failures still to be handed out. Both allocate() and PixelBufferPoolCreate take from
// this count, so creating a pool can use one up.
std::atomic<int> gFailAllocations{0};
std::atomic<int> gLiveBuffers{0};

// Rounds up to the next multiple: 1919 with alignment 64 gives (1919 + 63) / 64 = 30, times 64 =
// 1920, and 1920 stays 1920.
size_t alignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Takes one pending failure, if there is one. A failed exchange reloads pending, so when two
// threads race for the last failure one gets true and the other sees 0; the count cannot drop
// below zero.
bool takeInjectedFailure() {
    int pending = gFailAllocations.load();
    while (pending > 0) {
        if (gFailAllocations.compare_exchange_weak(pending, pending - 1)) return true;
    }
    return false;
}

struct Plane {
    size_t width = 0;
    size_t height = 0;
    size_t bytesPerRow = 0;
    unsigned char* address = nullptr;
};

} // namespace

// Shared by a pool and the buffers it made: the released buffers waiting
// for reuse. Closed at the pool's last release.
struct PoolState {
    std::mutex mutex;
    // The list owns these raw pointers. Each idle buffer also holds a shared_ptr back to this
    // state, a cycle that PixelBufferPoolRelease breaks by emptying the list.
    std::vector<PixelBuffer*> idle; // guarded by mutex; each at count 0
    bool closed = false;            // guarded by mutex
    PixelBufferAttributes attributes;
};

class PixelBuffer {
public:
    std::atomic<int> refs{1};
    std::atomic<int> locks{0};
    PixelFormat format = 0;
    int width = 0;
    int height = 0;
    size_t planeCount = 0;
    Plane planes[3];
    unsigned char* memory = nullptr; // owned, aligned allocation
    std::shared_ptr<PoolState> pool; // set for pooled buffers
    mutable std::mutex attachmentMutex;
    std::map<std::string, std::string> attachments; // guarded by attachmentMutex

    // Counting here and in the destructor keeps the live count right even when allocate() gives up
    // after constructing the object.
    PixelBuffer() { gLiveBuffers.fetch_add(1); }
    ~PixelBuffer() {
        std::free(memory);
        gLiveBuffers.fetch_sub(1);
    }
};

class PixelBufferPool {
public:
    std::atomic<int> refs{1};
    std::shared_ptr<PoolState> state;
};

namespace {

bool validSize(int width, int height) {
    return width > 0 && height > 0 && width <= kMaxDimension && height <= kMaxDimension;
}

// The planes of a format: count, and per plane the bytes of one row's
// samples and whether it is subsampled by two in both directions.
struct Layout {
    size_t planeCount;
    size_t rowBytesPerSample[3];
    bool subsampled[3];
};

// In the two-plane formats a chroma sample is a whole Cb/Cr pair, hence 2 bytes in 8-bit and 4
// bytes in 10-bit buffers. Returns false, with layout untouched, for a format not listed.
bool layoutOf(PixelFormat format, Layout* layout) {
    switch (format) {
    case kPixelFormat420v:
    case kPixelFormat420f:
        *layout = {2, {1, 2, 0}, {false, true, false}};
        return true;
    case kPixelFormatx420:
    case kPixelFormatxf20:
        *layout = {2, {2, 4, 0}, {false, true, false}};
        return true;
    case kPixelFormaty420:
    case kPixelFormatf420:
        *layout = {3, {1, 1, 1}, {false, true, true}};
        return true;
    case kPixelFormatBGRA:
        *layout = {1, {4, 0, 0}, {false, false, false}};
        return true;
    default:
        return false;
    }
}

// A new zeroed buffer, or an error.
int allocate(int width, int height, PixelFormat format, PixelBuffer** out) {
    if (!out) return kPixelBufferInvalidArgument;
    *out = nullptr;
    if (!validSize(width, height)) return kPixelBufferInvalidArgument;
    Layout layout{};
    if (!layoutOf(format, &layout)) return kPixelBufferUnsupportedFormat;
    // Taken after the argument checks, so a call with a bad size or format does not use up an
    // injected failure.
    if (takeInjectedFailure()) return kPixelBufferAllocationFailed;

    std::unique_ptr<PixelBuffer> buffer(new (std::nothrow) PixelBuffer());
    if (!buffer) return kPixelBufferAllocationFailed;
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    buffer->format = format;
    buffer->width = width;
    buffer->height = height;
    buffer->planeCount = layout.planeCount;
    // Subsampled planes round up so an odd last column or row keeps its chroma. A 1919x1081 "420v"
    // buffer gets luma 1919x1081 and chroma 960x541, and both planes have 1920 bytes per row.
    for (size_t i = 0; i < layout.planeCount; ++i) {
        const size_t pw = layout.subsampled[i] ? (w + 1) / 2 : w;
        const size_t ph = layout.subsampled[i] ? (h + 1) / 2 : h;
        buffer->planes[i] = {pw, ph, alignUp(pw * layout.rowBytesPerSample[i], kRowAlignment), nullptr};
    }

    size_t total = 0;
    size_t offsets[3] = {0, 0, 0};
    // Planes follow one another without gaps. Each bytesPerRow is a multiple of 64, so each offset
    // is too, and every plane starts aligned. With kMaxDimension the largest total is 16384 *
    // 16384 * 4 = 2^30 bytes.
    for (size_t i = 0; i < buffer->planeCount; ++i) {
        offsets[i] = total;
        total += buffer->planes[i].bytesPerRow * buffer->planes[i].height;
    }
    // aligned_alloc wants a size that is a multiple of the alignment. On failure the unique_ptr
    // destroys the half-built buffer, whose null memory is harmless to free.
    buffer->memory = static_cast<unsigned char*>(std::aligned_alloc(kRowAlignment, alignUp(total, kRowAlignment)));
    if (!buffer->memory) return kPixelBufferAllocationFailed;
    std::memset(buffer->memory, 0, total);
    for (size_t i = 0; i < buffer->planeCount; ++i) buffer->planes[i].address = buffer->memory + offsets[i];
    *out = buffer.release();
    return kPixelBufferSuccess;
}

const Plane* planeOf(const PixelBuffer* buffer, size_t plane) {
    if (!buffer || plane >= buffer->planeCount) return nullptr;
    return &buffer->planes[plane];
}

} // namespace

int PixelBufferCreate(int width, int height, PixelFormat format, PixelBuffer** out) {
    return allocate(width, height, format, out);
}

bool PixelBufferFormatIsSupported(PixelFormat format) {
    Layout layout{};
    return layoutOf(format, &layout);
}

PixelBuffer* PixelBufferRetain(PixelBuffer* buffer) {
    if (buffer) buffer->refs.fetch_add(1);
    return buffer;
}

// fetch_sub returns the count before the decrement, so exactly one caller sees 1 and goes on to
// recycle or delete.
void PixelBufferRelease(PixelBuffer* buffer) {
    if (!buffer || buffer->refs.fetch_sub(1) != 1) return;
    // The local shared_ptr keeps the mutex alive until the guard has unlocked it: once the buffer
    // is on the idle list, another thread may take or delete it.
    if (std::shared_ptr<PoolState> pool = buffer->pool) {
        std::lock_guard<std::mutex> lock(pool->mutex);
        if (!pool->closed) {
            // State of the last use is cleared before the buffer becomes visible in the idle list.
            // The attachment mutex is taken inside the pool mutex here, so no code may take the
            // two in the opposite order.
            buffer->locks.store(0);
            PixelBufferRemoveAllAttachments(buffer);
            pool->idle.push_back(buffer);
            return;
        }
    }
    delete buffer;
}

size_t PixelBufferGetWidth(const PixelBuffer* buffer) { return buffer ? static_cast<size_t>(buffer->width) : 0; }

size_t PixelBufferGetHeight(const PixelBuffer* buffer) { return buffer ? static_cast<size_t>(buffer->height) : 0; }

PixelFormat PixelBufferGetPixelFormatType(const PixelBuffer* buffer) { return buffer ? buffer->format : 0; }

size_t PixelBufferGetPlaneCount(const PixelBuffer* buffer) { return buffer ? buffer->planeCount : 0; }

size_t PixelBufferGetWidthOfPlane(const PixelBuffer* buffer, size_t plane) {
    const Plane* p = planeOf(buffer, plane);
    return p ? p->width : 0;
}

size_t PixelBufferGetHeightOfPlane(const PixelBuffer* buffer, size_t plane) {
    const Plane* p = planeOf(buffer, plane);
    return p ? p->height : 0;
}

size_t PixelBufferGetBytesPerRowOfPlane(const PixelBuffer* buffer, size_t plane) {
    const Plane* p = planeOf(buffer, plane);
    return p ? p->bytesPerRow : 0;
}

void* PixelBufferGetBaseAddressOfPlane(const PixelBuffer* buffer, size_t plane) {
    const Plane* p = planeOf(buffer, plane);
    return p ? p->address : nullptr;
}

int PixelBufferLockBaseAddress(PixelBuffer* buffer, uint32_t) {
    if (!buffer) return kPixelBufferInvalidArgument;
    buffer->locks.fetch_add(1);
    return kPixelBufferSuccess;
}

int PixelBufferUnlockBaseAddress(PixelBuffer* buffer, uint32_t) {
    if (!buffer) return kPixelBufferInvalidArgument;
    int current = buffer->locks.load();
    // A compare-and-swap loop rather than a plain decrement, so an unmatched unlock reports
    // kPixelBufferNotLocked and leaves the count at 0 instead of -1.
    while (current > 0) {
        if (buffer->locks.compare_exchange_weak(current, current - 1)) return kPixelBufferSuccess;
    }
    return kPixelBufferNotLocked;
}

int PixelBufferGetRetainCount(const PixelBuffer* buffer) { return buffer ? buffer->refs.load() : 0; }

bool PixelBufferIsLocked(const PixelBuffer* buffer) { return buffer && buffer->locks.load() > 0; }

void PixelBufferSetAttachment(PixelBuffer* buffer, const char* key, const char* value) {
    if (!buffer || !key) return;
    std::lock_guard<std::mutex> lock(buffer->attachmentMutex);
    if (!value || !*value) {
        buffer->attachments.erase(key);
    } else {
        buffer->attachments[key] = value;
    }
}

std::string PixelBufferGetAttachment(const PixelBuffer* buffer, const char* key) {
    if (!buffer || !key) return std::string();
    std::lock_guard<std::mutex> lock(buffer->attachmentMutex);
    const auto it = buffer->attachments.find(key);
    return it == buffer->attachments.end() ? std::string() : it->second;
}

void PixelBufferRemoveAllAttachments(PixelBuffer* buffer) {
    if (!buffer) return;
    std::lock_guard<std::mutex> lock(buffer->attachmentMutex);
    buffer->attachments.clear();
}

void PixelBufferPropagateAttachments(const PixelBuffer* source, PixelBuffer* destination) {
    if (!source || !destination || source == destination) return;
    std::map<std::string, std::string> copied;
    {
        // The source is copied under its own lock, which is dropped before the destination's is
        // taken. Two threads propagating in opposite directions between the same buffers therefore
        // cannot deadlock.
        std::lock_guard<std::mutex> lock(source->attachmentMutex);
        copied = source->attachments;
    }
    std::lock_guard<std::mutex> lock(destination->attachmentMutex);
    for (auto& [key, value] : copied) destination->attachments[key] = std::move(value);
}

int PixelBufferPoolCreate(const PixelBufferAttributes& bufferAttributes, PixelBufferPool** out) {
    if (!out) return kPixelBufferInvalidArgument;
    *out = nullptr;
    if (!validSize(bufferAttributes.width, bufferAttributes.height)) return kPixelBufferInvalidArgument;
    if (!PixelBufferFormatIsSupported(bufferAttributes.pixelFormat)) return kPixelBufferUnsupportedFormat;
    if (takeInjectedFailure()) return kPixelBufferAllocationFailed;
    std::unique_ptr<PixelBufferPool> pool(new (std::nothrow) PixelBufferPool());
    if (!pool) return kPixelBufferAllocationFailed;
    pool->state = std::make_shared<PoolState>();
    pool->state->attributes = bufferAttributes;
    *out = pool.release();
    return kPixelBufferSuccess;
}

PixelBufferPool* PixelBufferPoolRetain(PixelBufferPool* pool) {
    if (pool) pool->refs.fetch_add(1);
    return pool;
}

// Closing and emptying happen under one lock, so a buffer released at the same moment either is in
// the swapped list and deleted here, or sees closed and deletes itself. Buffers still in use keep
// the state alive after the pool is deleted.
void PixelBufferPoolRelease(PixelBufferPool* pool) {
    if (!pool || pool->refs.fetch_sub(1) != 1) return;
    std::vector<PixelBuffer*> idle;
    {
        std::lock_guard<std::mutex> lock(pool->state->mutex);
        pool->state->closed = true;
        idle.swap(pool->state->idle);
    }
    for (PixelBuffer* buffer : idle) delete buffer;
    delete pool;
}

int PixelBufferPoolCreatePixelBuffer(PixelBufferPool* pool, PixelBuffer** out) {
    if (!pool || !out) return kPixelBufferInvalidArgument;
    *out = nullptr;
    {
        std::lock_guard<std::mutex> lock(pool->state->mutex);
        // The most recently released buffer is reused first. Its count goes from 0 back to 1 for
        // the new owner, and its pixels are still those of the last use; a newly allocated buffer
        // is zeroed.
        if (!pool->state->idle.empty()) {
            PixelBuffer* buffer = pool->state->idle.back();
            pool->state->idle.pop_back();
            buffer->refs.store(1);
            *out = buffer;
            return kPixelBufferSuccess;
        }
    }
    // Read without the lock: the attributes are set before PixelBufferPoolCreate hands out the
    // pool and not changed afterwards. The allocation, too, runs unlocked, so it does not hold up
    // releases on other threads.
    const PixelBufferAttributes& a = pool->state->attributes;
    PixelBuffer* buffer = nullptr;
    const int result = allocate(a.width, a.height, a.pixelFormat, &buffer);
    if (result != kPixelBufferSuccess) return result;
    // This link is what makes PixelBufferRelease recycle the buffer; one from PixelBufferCreate
    // has none and is deleted.
    buffer->pool = pool->state;
    *out = buffer;
    return kPixelBufferSuccess;
}

PixelBufferAttributes PixelBufferPoolGetPixelBufferAttributes(const PixelBufferPool* pool) {
    if (!pool) return PixelBufferAttributes{0, 0, 0};
    return pool->state->attributes;
}

namespace detail {
void failNextAllocations(int count) { gFailAllocations.store(count > 0 ? count : 0); }
int livePixelBufferCount() { return gLiveBuffers.load(); }
} // namespace detail

} // namespace corevideo
} // namespace zvplatform
