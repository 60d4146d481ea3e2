#pragma once

#include <cstdint>

#include "core/utils/AVList.h"
#include "core/utils/AVSlicePool.h"
#include "core/utils/AVStack.h"
#include "core/utils/AVStack2.h"
#include "core/yqbkit/RefPtr.h"

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;

// Send types (AVMessage::sendType).
enum AVMessageSendType : int32_t {
    kAVMsgSend = 0,       // the sender waits for the answer
    kAVMsgPost = 1,       // queued, no answer
    kAVMsgDirectSend = 2, // run on the sender's thread where the looper allows it
};

// Special target ids and the quit marker's what.
constexpr int32_t kAVMsgTargetAll = 0x0FFFFFFF;
constexpr int32_t kAVMsgTargetWrapper = 800;
constexpr int32_t kAVMsgQuitWhat = 0x0FFFFFFF;

// The record in which modules, the player and its public calls talk to the
// player's looper.
//
// Ownership: a message owns at most one buffer (`object`), heap-allocated and
// never on anybody's stack. release() gives it back (AVBuffer::giveBack())
// and clears the field; it is idempotent. The record is move-only: a move
// transfers the object, so no two records ever hold the same buffer, and the
// destructor releases whatever is still held (nothing, on every regular path,
// since senders and loopers call release() first).
//
// `object` is mutable so that a looper can move it out of a sender's message
// passed by constant reference (takeObjectFrom).
struct AVMessage {
    int32_t sequence = 0;          // given by the looper when it queues the copy
    int32_t sendType = kAVMsgSend; // AVMessageSendType
    int32_t lifeId = -1;           // sender's copy of the player's life id
    int32_t what = -1;             // message id
    int32_t sourceId = -1;         // sender's module id
    int32_t targetId = -1;         // receiver's module id, kAVMsgTargetAll, kAVMsgTargetWrapper
    int32_t code = 0;              // first argument; for what 500 the operation number
    int32_t parameter = 0;         // second argument
    mutable AVBuffer* object = nullptr; // owned payload, or null

    AVMessage() = default;
    AVMessage(int32_t what, int32_t sourceId, int32_t targetId, int32_t code = 0, int32_t parameter = 0,
              AVBuffer* object = nullptr);
    AVMessage(const AVMessage&) = delete;
    AVMessage& operator=(const AVMessage&) = delete;
    AVMessage(AVMessage&& other) noexcept;
    AVMessage& operator=(AVMessage&& other) noexcept;
    ~AVMessage();

    // Gives the object back and clears the field; nothing without object.
    void release();

    // The quit marker: what and target kAVMsgQuitWhat / kAVMsgTargetAll,
    // every other field 0.
    static AVMessage quit();
    bool isQuit() const { return what == kAVMsgQuitWhat && targetId == kAVMsgTargetAll; }

    // Copies life id, what, source id, target id, code and parameter (and the
    // send type when withSendType); not the sequence number, not the object.
    void copyFieldsFrom(const AVMessage& from, bool withSendType);
    // Releases the held object, then takes from's object; from's field is
    // cleared.
    void takeObjectFrom(const AVMessage& from);
};

} // namespace zvm
} // namespace xq
} // namespace com

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// A list of message records releases and deletes what it still holds.
template <>
struct AVListDisposal<AVMessage*, void> {
    static void dispose(AVMessage* message);
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com

namespace com {
namespace xq {
namespace zvm {

// A looper's free list of message records, in one of two forms chosen once:
// plain (AVStack<AVMessage*>, cache and maximum 100, so up to 101 records) or
// sliced (AVStack2<AVMessage>, slices of 10, at most 100 records, optionally
// backed by the process-wide AVSlicePool<AVMessage>).
// Locked containers underneath: obtain() and recycle() may run on any thread.
class AVMessageFreeList {
public:
    static constexpr int kCapacity = 100;
    static constexpr int kInitialRecords = 20;
    static constexpr int kSliceRecords = 10;
    // ZVGlobalConfig keys: 33 bit 1 sliced form; 37 bit 0 slice pool; 38 pool size.
    static constexpr int kFormKey = 33;
    static constexpr int kSlicePoolKey = 37;
    static constexpr int kPoolSizeKey = 38;

    struct Options {
        bool sliced = false;
        bool slicePool = false; // only with sliced
        int poolSize = 0;       // spare slices the shared pool may hold
        // AVLooper's choice: keys 33 (bit 1), 37 (bit 0) and 38.
        static Options fromGlobalConfig();
        // GcdLooper's choice: the plain form.
        static Options plain() { return Options(); }
    };

    // With the slice pool, sets the shared pool's size to options.poolSize
    // (the last list built sets it for all). The owner logs the choice.
    explicit AVMessageFreeList(const Options& options);
    // Releases and deletes every held record (no slice goes to the pool).
    ~AVMessageFreeList();
    AVMessageFreeList(const AVMessageFreeList&) = delete;
    AVMessageFreeList& operator=(const AVMessageFreeList&) = delete;

    // Filling when the looper opens: sliced, maximum 100 and fill(20), then
    // open; plain, node cache and maximum 100 and 20 new records.
    void open();
    // Emptying when the looper closes: sliced, clear() (full slices to the
    // pool when attached); plain, every record released and deleted.
    void close();

    // A record carrying from's fields, owned by the caller until recycle():
    // popped without waiting (a recycled one gets life id, what, source,
    // target, code and parameter) or new (also the send type). The object
    // moves from `from` into the record. The sequence number is 0.
    AVMessage* obtain(const AVMessage& from);
    // Releases the record's object, then pushes it back; a record refused
    // because the list is full is deleted. The caller's pointer is cleared.
    void recycle(AVMessage*& record);

    bool sliced() const { return mOptions.sliced; }
    bool slicePool() const { return mOptions.sliced && mOptions.slicePool; }
    int poolSize() const { return mOptions.poolSize; }
    // Records held now.
    uint64_t size();

private:
    Options mOptions;
    utils::AVStack<AVMessage*> mPlain;
    utils::AVStack2<AVMessage> mSliced;
};

} // namespace zvm
} // namespace xq
} // namespace com
