#pragma once

#include <atomic>
#include <cstdint>

#include "core/utils/AVSleep.h"
#include "core/zvm/AVSource.h"

struct AVDictionary;
struct AVFormatContext;
struct AVPacket;

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Reads one subtitle file through FFmpeg for the subtitle stage: the stage,
// its parent, hands it the url (value key 834) and answers the input format
// name (key 656); open() opens the file with the player's network options
// and retries, read() hands out one FFPktBuffer per packet, close() closes
// the format context again. The stream is kept for the next file.
//
// Threads: open, read and close run on the stage's thread; stop() may come
// from the player's thread and only wakes the wait between attempts. FFmpeg's
// interrupt callback reads the open timeout fields and the parent's state.
class SubStream : public AVSource {
public:
    explicit SubStream(int id);
    ~SubStream() override;

    int setValue(int key, const void* data, unsigned long size) override;
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    int read(AVBuffer*& out, int timeout) override;
    using AVSource::read;

    void closeContext();
    static int interrupt_cb(void* opaque);
    bool abortRequest() const;
    // Whether the player's last error (key 191) is an HTTP error that ends
    // the retries.
    bool checkErrorCode() const;

    // The FFmpeg dictionary of one attempt (the caller frees it).
    AVDictionary* setOptions() const;
    int openTimeoutMs() const { return mOpenTimeoutMs.load(std::memory_order_relaxed); }
    const char* url() const { return mUrl; }

private:
    int openOnce(AVDictionary** options);
    int parentState() const;

    AVFormatContext* mContext = nullptr;
    AVPacket* mPacket = nullptr;
    utils::AVSleep mSleep;
    std::atomic<int> mOpenTimeoutMs{5000};
    std::atomic<int64_t> mOpenStart;
    bool mOpened = false;
    char* mUrl = nullptr;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
