#pragma once

#include <cstdint>

#include "core/utils/AVQueue.h"
#include "core/utils/AVStack.h"
#include "core/utils/AVStack2.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/Strong.h"
#include "player/demux/FFPktBuffer.h"

struct AVStream;

namespace com {
namespace xq {
namespace zvm {
namespace player {

// One audio stream of an input read with several audio tracks: its
// description, a queue of copies of its packets in arrival order and a pool
// of empty packet buffers that bounds that queue.
//
// The demuxer builds one per audio stream at start, sizes and starts its pool
// (FFDemuxer::initStack / initStack2), fills the queue from the read path and
// copies queued packets of the current track into its own buffers; the
// player trims the queues by time. Pool flavour: chunked when bit 3 of
// ZVGlobalConfig 33 is set (chunks of 60, the process-wide slice pool when
// bit 1 of ZVGlobalConfig 37 is set, sized by ZVGlobalConfig 39), else simple.
//
// Ownership: counted (held by the demuxer's Light holders). Every buffer
// taken from the pool comes back through recycle() while queued buffers hold
// a reference to the context; the owner empties the queue (clearQueue) before
// it lets the context go, which breaks that cycle. The parameter belongs to
// the context. Threads: the pools and the queue lock themselves; walk the
// queue only between queue().lock() and queue().unlock().
class AVStreamContext : public AVRecycle {
public:
    // The queue of packet copies: AVQueue plus taking the oldest entry for a
    // caller that holds the mutex.
    class PacketQueue : public utils::AVQueue<AVBuffer*> {
    public:
        AVBuffer* removeHead_r() {
            Node* head = headNode();
            return head ? removeNode(head) : nullptr;
        }
    };

    AVStreamContext(AVStream* stream, int streamIndex);
    ~AVStreamContext() override;

    // Back to the chosen pool (deleted when it is full); 0.
    int recycle(AVBuffer* buffer) override;

    // An empty buffer of the chosen pool with the pool's wait modes
    // (0 waits until one comes back or the pool stops, 0x7fff never waits);
    // null when none. The buffer comes back here once given back.
    AVBuffer* take(int timeout);
    // Gives every queued buffer back to the pool.
    void clearQueue();
    // Wakes every taker: the pool stops handing out buffers it does not hold.
    void stopPool();
    // The number of free buffers in the chosen pool.
    int freeCount();

    AVStream* stream() const { return mStream; }
    int mediaType() const { return mMediaType; }
    void setMediaType(int type) { mMediaType = type; }
    int streamIndex() const { return mStreamIndex; }
    bool enableStack2() const { return mEnableStack2; }
    utils::AVStack<AVBuffer*>& stack() { return mStack; }
    utils::AVStack2<FFPktBuffer>& stack2() { return mStack2; }
    AudioParameter* parameter() const { return mParameter.get(); }
    // Takes a new parameter (the context holds it from now on).
    void setParameter(AudioParameter* parameter) { mParameter.reset(parameter); }
    PacketQueue& queue() { return mQueue; }
    // An object the context keeps a reference to (owned: released with the
    // context) or only points at.
    void setObject(BaseRef* object, bool owned);
    BaseRef* object() const { return mObject; }

private:
    AVStream* mStream;       // not owned
    int mMediaType = 3;      // 1 once set up
    int mStreamIndex;
    bool mEnableStack2;
    utils::AVStack<AVBuffer*> mStack;
    utils::AVStack2<FFPktBuffer> mStack2;
    Strong<AudioParameter> mParameter;
    PacketQueue mQueue;
    BaseRef* mObject = nullptr;
    bool mOwnsObject = false;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
