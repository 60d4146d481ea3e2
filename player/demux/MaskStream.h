#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

#include "core/utils/AVSleep.h"
#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVSource.h"

struct AVDictionary;
struct AVPacket;

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A mask file (big-endian): version byte (1), table size T (4 bytes, not 0),
// 4 reserved bytes, then T / 8 fragment offsets (8 bytes each). Fragment i
// runs from its offset to the next one (the last to the end of the file),
// covers play times [10 i s, 10 (i + 1) s) and is one zlib stream of entries
// {start ms (8 bytes), length L (4 bytes), L bytes of SVG text}.
struct MaskEntry {
    int64_t start = 0;
    int64_t size = 0;
    std::string text;
};

struct MaskFragment {
    int64_t decompressed = 0;
    int32_t index = 0;
    bool parsed = false;
    int64_t startOffset = 0;
    int64_t endOffset = 0; // inclusive
    int64_t startTime = 0; // seconds
    int64_t endTime = 0;   // seconds
    std::vector<MaskEntry> entries;
};

using AVMaskInterruptCB = AVIOInterruptCB;

struct MaskContext {
    AVIOContext* pb = nullptr;
    int version = 0;
    int nb_frag_items = 0;
    std::vector<MaskFragment> frag_items;
    char path[1024] = {0};
    AVDictionary* options = nullptr;
    AVMaskInterruptCB interrupt{nullptr, nullptr};
};

// The byte reader under a MaskStream: one I/O context opened over our
// protocols or FFmpeg's, counting what it read.
class AVMaskIO {
public:
    virtual ~AVMaskIO();
    // Opens the context's path; the context's I/O slot is written under
    // `guard` when one is given.
    int open(MaskContext* context, std::mutex* guard = nullptr);
    int read(unsigned char* data, int size);
    int64_t size();
    void close();
    void setInterruptCB(const AVMaskInterruptCB& cb) { mInterrupt = cb; }
    int64_t getDownloadSize() const { return mRead.load(std::memory_order_relaxed); }
    AVIOContext* io() const { return mIo; }

private:
    AVIOContext* mIo = nullptr;
    AVMaskInterruptCB mInterrupt{nullptr, nullptr};
    std::atomic<int64_t> mRead{0};
};

// Reads a mask file for the mask stage: open() opens the address with the
// player's options and retries, start() reads the header and the offset
// table, read() hands out the entry of the main clock's time, decompressing
// a fragment the first time it is needed (and, outside range mode, the next
// one ahead). In range mode (player key 25143) every fragment is fetched
// with a byte-range request of its own.
//
// Threads: everything but stop() runs on the stage's thread; stop() wakes
// the sleep and shuts the I/O down; the interrupt callback reads the open
// timeout fields and the two module states. The I/O context is swapped under
// a mutex that stop() takes too.
class MaskStream : public AVSource {
public:
    MaskStream(int id, const yqbkit::String& address);
    ~MaskStream() override;

    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    int read(AVBuffer*& out, int timeout) override;
    using AVSource::read;

    void closeContext();
    int64_t getDownloadSize() const;
    // On the stage's thread.
    int64_t getSize(int key, int64_t defaultValue) const;
    int64_t getPlayTimestamp();
    static int interrupt_cb(void* opaque);
    bool abortRequest() const;
    bool checkErrorCode() const;

    AVDictionary* setOptions() const;
    int readMaskHeader();
    int parseSvgData(int index);

    // For tests.
    int fragmentCount() const { return mContext ? mContext->nb_frag_items : 0; }
    const MaskFragment* fragment(int i) const;
    int openTimeoutMs() const { return mOpenTimeoutMs.load(std::memory_order_relaxed); }

    // Largest decompressed fragment accepted.
    static constexpr int64_t kMaxDecompressed = 64LL << 20;

private:
    int openOnce();
    void releaseContext();
    bool interrupted() const;
    int parentState() const;
    int reopenRange(int64_t offset, int64_t endOffset);

    MaskContext* mContext = nullptr;
    AVPacket* mPacket = nullptr;
    utils::AVSleep mSleep;
    std::atomic<int> mOpenTimeoutMs{5000};
    std::atomic<int64_t> mOpenStart{0};
    yqbkit::String mAddress;
    yqbkit::RefPtr<AVClock> mClock;
    AVMaskIO* mReader = nullptr;
    bool mHeaderReady = false;
    int mRangeMode = 0;
    int mHeaderEnd = 0;
    mutable std::mutex mIoMutex; // guards mReader's I/O context against stop()
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
