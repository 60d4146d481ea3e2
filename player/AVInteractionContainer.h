#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVSupportFormat.h"

namespace ondrix {
namespace zvplayer {
class TraitContainer;
}  // namespace zvplayer
}  // namespace ondrix

namespace com {
namespace xq {
namespace zvm {

class AVOsWrapper;
class AVSource;

namespace player {

class AVClock;
class AVFactory;
class AVPlayerHolder;
class HostAudioProcessor;
class LoadControlInterface;
class MaskInfoInterface;
class MediaTransportInterface;
class PipelineLoader;
class SubInfoInterface;

// A record of two heap arrays that the player keeps in the option store.
struct AVBlobRecord {
    std::unique_ptr<uint8_t[]> first;
    size_t firstSize = 0;
    std::unique_ptr<uint8_t[]> second;
    size_t secondSize = 0;
};

// The objects and texts of a player's option store that are not plain
// values: clocks, the name and URL texts, the host's interfaces and audio
// processor, the socket pool, the player holder, the factory, the
// notification wrapper, the traits and the pipeline loader.
//
// Ownership, per slot (key in brackets):
//   owned counted references: clocks [93, 94, 95], notification wrapper
//     [178], traits [181], factory [224], pipeline loader [229];
//   owned texts: name [168] and URL [151], copies with a terminating zero;
//   host interfaces [368, 375, 805, 811, 831]: owned from the moment they
//     are set and given back through their release operation, never deleted
//     here. Setting another object releases the one it replaces; setting the
//     same object again changes nothing;
//   host audio processor [505]: owned from the moment it is set; the one held
//     at destruction gets control(2) and then release(). A replaced one is
//     not given back (the audio graph may still be using it); a module
//     that gives the processor back itself first takes it out of the slot
//     (takeAudioProcessor, a compare-exchange), so that exactly one of the
//     two gives it back;
//   socket pool [187]: owned, deleted through its virtual destructor when
//     replaced by another object or destroyed;
//   log context [177]: a record allocated with malloc(), freed with free();
//   player holder [909]: owned, deleted when replaced by another or destroyed;
//   object [506]: not owned, only cleared.
// Destruction releases, in this order: 168, 505, 151, 368, 805, 811, 831,
// 375, the blob records, 187, 506, 909, 229, 181, 178, 224, 177, the four
// texts (496, 953, 680, 681), then the clocks 95, 94 and 93.
//
// Threads: pointer slots are single words read and written whole (atomics).
// The counted-reference slots are copied and replaced under a small mutex
// of their own, so a reader never takes a reference on an object that a
// concurrent replacement is releasing; the released object goes after the
// mutex is left. The four texts, the blob records and the two counters are
// the player's, which writes them from its own threads.
class AVInteractionContainer {
public:
    enum ClockSlot { kMainClock = 0, kAudioClock = 1, kVideoClock = 2 };

    // Process-wide audio support tables (pointer keys 85 and 86). The rates
    // are followed directly by the table's capacity. The player rewrites the
    // head of the rate table; how many leading entries are in force is the
    // player's count, which every reader clamps with the functions below.
    static constexpr int kSampleRateCapacity = kSupportSampleRateCapacity;
    static constexpr int kFormatCapacity = kSupportFormatCapacity;
    struct SampleRateTable {
        int32_t rates[kSampleRateCapacity];
        int32_t capacity;
    };
    using SupportFormat = AVSupportFormat;
    static SampleRateTable kSupportSampleRates;
    static const SupportFormat kSupportFormats[kFormatCapacity];
    // A count of leading table entries, kept within the table.
    static int clampSampleRateCount(int count);
    static int clampFormatCount(int count);

    AVInteractionContainer() = default;
    ~AVInteractionContainer();

    AVInteractionContainer(const AVInteractionContainer&) = delete;
    AVInteractionContainer& operator=(const AVInteractionContainer&) = delete;

    // Zeroes the two counters; every object and text stays.
    void reset();

    // Name [168] and URL [151]: null leaves the text as it is, an empty text
    // clears it, any other is copied. Reads give null when empty.
    void setName(const char* text) { setCText(mName, text); }
    const char* name() const { return mName.load(std::memory_order_acquire); }
    void setUrl(const char* text) { setCText(mUrl, text); }
    const char* url() const { return mUrl.load(std::memory_order_acquire); }

    void setAudioProcessor(HostAudioProcessor* processor);
    HostAudioProcessor* audioProcessor() const { return mAudioProcessor.load(std::memory_order_acquire); }
    // Empties the slot only while it holds `expected`; true when it did: the
    // caller then gives the processor back, and the store never will.
    bool takeAudioProcessor(HostAudioProcessor* expected);
    void setLoadControl(LoadControlInterface* object);
    LoadControlInterface* loadControl() const { return mLoadControl.load(std::memory_order_acquire); }
    void setMaskInfo(MaskInfoInterface* object);
    MaskInfoInterface* maskInfo() const { return mMaskInfo.load(std::memory_order_acquire); }
    void setBarrageInfo(MaskInfoInterface* object);
    MaskInfoInterface* barrageInfo() const { return mBarrageInfo.load(std::memory_order_acquire); }
    void setSubInfo(SubInfoInterface* object);
    SubInfoInterface* subInfo() const { return mSubInfo.load(std::memory_order_acquire); }
    void setMediaTransport(MediaTransportInterface* object);
    MediaTransportInterface* mediaTransport() const { return mMediaTransport.load(std::memory_order_acquire); }

    void setSocketPool(AVSource* pool);
    AVSource* socketPool() const { return mSocketPool.load(std::memory_order_acquire); }
    void setObject506(void* object) { mObject506.store(object, std::memory_order_release); }
    void* object506() const { return mObject506.load(std::memory_order_acquire); }
    // Takes a malloc() record; a different record set before is freed.
    void setLogContext(void* record);
    void* logContext() const { return mLogContext.load(std::memory_order_acquire); }
    void setPlayerHolder(AVPlayerHolder* holder);
    AVPlayerHolder* playerHolder() const { return mPlayerHolder.load(std::memory_order_acquire); }

    void setClock(ClockSlot slot, yqbkit::RefPtr<AVClock> clock);
    yqbkit::RefPtr<AVClock> clock(ClockSlot slot) const;
    void setOsWrapper(yqbkit::RefPtr<AVOsWrapper> wrapper);
    yqbkit::RefPtr<AVOsWrapper> osWrapper() const;
    void setTraits(yqbkit::RefPtr<ondrix::zvplayer::TraitContainer> traits);
    yqbkit::RefPtr<ondrix::zvplayer::TraitContainer> traits() const;
    void setFactory(yqbkit::RefPtr<AVFactory> factory);
    yqbkit::RefPtr<AVFactory> factory() const;
    void setPipelineLoader(yqbkit::RefPtr<PipelineLoader> loader);
    yqbkit::RefPtr<PipelineLoader> pipelineLoader() const;

    // The player's own fields.
    std::atomic<int32_t> counters[2] = {{0}, {0}};
    std::string text496;
    std::string text953;
    std::string text680;
    std::string text681;
    std::unique_ptr<AVBlobRecord> blobs[3];

private:
    static void setCText(std::atomic<char*>& slot, const char* text);
    template <class T>
    void replaceObject(yqbkit::RefPtr<T>& slot, yqbkit::RefPtr<T>& object);
    template <class T>
    yqbkit::RefPtr<T> copyObject(const yqbkit::RefPtr<T>& slot) const;

    std::atomic<char*> mName{nullptr};
    std::atomic<char*> mUrl{nullptr};
    std::atomic<HostAudioProcessor*> mAudioProcessor{nullptr};
    std::atomic<LoadControlInterface*> mLoadControl{nullptr};
    std::atomic<MaskInfoInterface*> mMaskInfo{nullptr};
    std::atomic<MaskInfoInterface*> mBarrageInfo{nullptr};
    std::atomic<SubInfoInterface*> mSubInfo{nullptr};
    std::atomic<MediaTransportInterface*> mMediaTransport{nullptr};
    std::atomic<AVSource*> mSocketPool{nullptr};
    std::atomic<void*> mObject506{nullptr};
    std::atomic<void*> mLogContext{nullptr};
    std::atomic<AVPlayerHolder*> mPlayerHolder{nullptr};

    mutable yqbkit::Mutex mObjectLock;
    yqbkit::RefPtr<AVClock> mClocks[3];
    yqbkit::RefPtr<AVOsWrapper> mOsWrapper;
    yqbkit::RefPtr<ondrix::zvplayer::TraitContainer> mTraits;
    yqbkit::RefPtr<AVFactory> mFactory;
    yqbkit::RefPtr<PipelineLoader> mPipelineLoader;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
