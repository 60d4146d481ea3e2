/*
 * Finds the byte offset for a playback time by having the host's demuxer read a resource's
 * fragment index. The public lookups all pass through findOffset, which borrows an adapter from
 * the host's handle, opens it, reads the index, picks a fragment and returns the adapter. Non-raw
 * lookups use searchFragment, while raw ones do a simpler search in place. Handle and settings are
 * separate relaxed atomics, so a lookup running during a configuration change can see a mix of old
 * and new values.
 */
#include "loader/core/MDLFFDemuxerHolder.h"

#include <json/json.h>

#include "loader/core/MDLLog.h"
#include "loader/core/MDLLogBase.h"
#include "loader/core/MDLTimedEventQueue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

constexpr int kLogLevel = 7;
constexpr const char* kLogTag = "pexaio";
constexpr const char* kLogFile = "MDLFFDemuxerHolder";

// A member that is missing or not an integer leaves the slot as it was, so a partial configuration
// changes just what it names.
void readInt(std::atomic<int32_t>& slot, const Json::Value& object, const char* name) {
    const Json::Value& member = object[name];
    if (member.isInt()) slot.store(member.asInt(), std::memory_order_relaxed);
}

// Frees the adapter's fragment array on every way out.
class FragmentInfo {
public:
    // The adapter must outlive this object, because the destructor calls back into it. Both
    // members are already null and zero here, so an adapter that fills in nothing reads as "no
    // index".
    FragmentInfo(FFDemuxerAdapter* adapter, int streamType) : mAdapter(adapter) {
        adapter->getFragmentInfo(&mEntries, &mCount, streamType);
    }
    ~FragmentInfo() {
        if (mEntries) mAdapter->freeFragmentInfo(&mEntries);
    }
    // A copy would hold the same array and free it a second time.
    FragmentInfo(const FragmentInfo&) = delete;
    FragmentInfo& operator=(const FragmentInfo&) = delete;

    const FFDemuxerFragmentEntry* entries() const { return mEntries; }
    int count() const { return mCount; }

private:
    FFDemuxerAdapter* mAdapter;
    FFDemuxerFragmentEntry* mEntries = nullptr;
    int mCount = 0;
};

} // namespace

FFDemuxerAdapter::~FFDemuxerAdapter() = default;
FFDemuxerHandle::~FFDemuxerHandle() = default;

// The language guards the initialisation of a local static, so threads racing on the first call
// still get one holder.
MDLFFDemuxerHolder* MDLFFDemuxerHolder::getInstance() {
    static MDLFFDemuxerHolder* holder = new MDLFFDemuxerHolder();
    return holder;
}

bool MDLFFDemuxerHolder::parseConfig(const std::string& json) {
    if (json.empty()) return false;
    Json::Value root;
    // The object test comes before the lookups because JsonCpp's operator[] by name does not
    // accept arrays or plain values.
    if (!mdlParseJson(json, root) || !root.isObject()) return false;
    const Json::Value& enable = root["enable"];
    // A JSON true is not an integer to JsonCpp, so "enable": true changes nothing; 1 is what turns
    // it on.
    if (enable.isInt()) mEnable.store(enable.asInt() != 0, std::memory_order_relaxed);
    readInt(mMp4Redundant, root, "mp4_redundant_size");
    readInt(mMp4Forward, root, "mp4_forward_size");
    readInt(mDashRedundant, root, "dash_redundant_size");
    readInt(mDashForward, root, "dash_forward_size");
    readInt(mDashAudioForward, root, "dash_audio_fragment_forward_size");
    readInt(mTimeoutMs, root, "demuxer_timeout");
    readInt(mReadDataType, root, "read_data_type");
    return true;
}

int32_t MDLFFDemuxerHolder::getRedundancySize(int requestType) const {
    return (requestType == 0 ? mDashRedundant : mMp4Redundant).load(std::memory_order_relaxed);
}

int32_t MDLFFDemuxerHolder::getForwardSize(int requestType) const {
    return (requestType == 0 ? mDashForward : mMp4Forward).load(std::memory_order_relaxed);
}

// Repeats the initialisers in the header, so a changed default has to be changed in both places.
// The demuxer handle is dropped too.
void MDLFFDemuxerHolder::resetForTesting() {
    mHandle = 0;
    mEnable = false;
    mMp4Redundant = 0;
    mMp4Forward = 5000;
    mDashRedundant = 0;
    mDashForward = 0;
    mDashAudioForward = 0;
    mTimeoutMs = 5000;
    mReadDataType = 0;
}

bool MDLFFDemuxerHolder::getOffsetFromLocalFile(const std::string& path, int streamType, int64_t timeMs, bool isStart,
                                                int64_t& offset) {
    return findOffset(path.c_str(), nullptr, nullptr, 0, streamType, timeMs, isStart, false, offset);
}

bool MDLFFDemuxerHolder::getOffsetFromMemoryData(void* user, FFDemuxerReadFunc read, int64_t size, int streamType,
                                                 int64_t timeMs, bool isStart, int64_t& offset) {
    return findOffset(nullptr, user, read, size, streamType, timeMs, isStart, false, offset);
}

bool MDLFFDemuxerHolder::getRawOffset(const std::string& path, int streamType, int64_t timeMs, int64_t& offset) {
    // With raw set, findOffset does not look at isStart; the true only fills the place.
    return findOffset(path.c_str(), nullptr, nullptr, 0, streamType, timeMs, true, true, offset);
}

bool MDLFFDemuxerHolder::findOffset(const char* path, void* user, FFDemuxerReadFunc read, int64_t size,
                                    int streamType, int64_t timeMs, bool isStart, bool raw, int64_t& offset) {
    // Loaded once, so the adapter goes back to the handle that made it even if setDemuxerHandle
    // swaps the handle meanwhile. The host must keep the old handle alive until running lookups
    // end.
    auto* handle = reinterpret_cast<FFDemuxerHandle*>(static_cast<uintptr_t>(mHandle.load(std::memory_order_relaxed)));
    if (!handle) return false;
    FFDemuxerAdapter* adapter = handle->createAdapter();
    if (!adapter) return false;
    const int64_t begin = getCurrentTime();
    if (path) {
        adapter->setSource(path);
    } else {
        adapter->setSource("null");
        adapter->setReadCallback(user, read, size);
    }
    adapter->setIntOption(FFDemuxerAdapter::kOptionPreciseProbe, 1);
    adapter->setIntOption(FFDemuxerAdapter::kOptionTimeoutMs, mTimeoutMs.load(std::memory_order_relaxed));
    bool found = false;
    const int ret = adapter->open();
    if (ret != 0) {
        if (raw) {
            av_logger_nprintf_v2(kLogLevel, kLogTag, 0, kLogFile, "getRawOffset", __LINE__, "demuxer open failed");
        } else {
            av_logger_nprintf_v2(kLogLevel, kLogTag, 0, kLogFile, "findOffset", __LINE__,
                                 "demuxer open failed, ret:%d", ret);
        }
    } else {
        // The inner scope matters: info frees the index through the adapter, so it has to be gone
        // before close() and releaseAdapter() below.
        FragmentInfo info(adapter, streamType);
        if (!info.entries()) {
            av_logger_nprintf_v2(kLogLevel, kLogTag, 0, kLogFile, "findOffset", __LINE__,
                                 "demuxer, getFragmentInfo is null");
        } else if (raw) {
            const FFDemuxerFragmentEntry* e = info.entries();
            const int n = info.count();
            if (n >= 2) {
                const int64_t step = e[n - 1].timeMs - e[n - 2].timeMs;
                if (step > 0) {
                    // Starts 0, 2000, 4000, 6000 and time 4500: the step is 2000, the guess 2, and
                    // entry 2 matches as 4000 <= 4500 < 6000. The last entry serves just as an
                    // upper bound, so a time at or past its start is not found.
                    const int64_t guess = timeMs / step;
                    for (int64_t k = guess < 0 ? 0 : guess; k + 1 < n; ++k) {
                        if (e[k].timeMs <= timeMs && timeMs < e[k + 1].timeMs) {
                            offset = e[k].offset;
                            found = true;
                            break;
                        }
                    }
                }
            }
        } else {
            found = searchFragment(info.entries(), info.count(), streamType, timeMs, isStart, offset);
        }
    }
    // Reached after a failed open as well, so each adapter that was created is closed and given
    // back once.
    adapter->close();
    handle->releaseAdapter(adapter);
    if (!raw) {
        av_logger_nprintf_v2(kLogLevel, kLogTag, 0, kLogFile, "findOffset", __LINE__,
                             "demuxer end, tick:%lld, offset:%lld, success:%d, cost:%lld",
                             static_cast<long long>(timeMs), static_cast<long long>(found ? offset : -1),
                             found ? 1 : 0, static_cast<long long>(getCurrentTime() - begin));
    }
    return found;
}

bool MDLFFDemuxerHolder::searchFragment(const FFDemuxerFragmentEntry* e, int n, int streamType, int64_t t,
                                        bool isStart, int64_t& offset) const {
    if (!e || n < 2) return false;
    // The step of a typical fragment; the last one may be short.
    int64_t step = n == 2 ? e[1].timeMs - e[0].timeMs : e[n - 2].timeMs - e[n - 3].timeMs;
    // Equal neighbouring starts give no usable step. Starts 0, 2000, 2000, 4000 give 0 at first;
    // the loop then finds entry 1 above zero and takes 2000. If no later start is above zero, the
    // step stays 0 and the search gives up before dividing.
    if (step == 0) {
        for (int k = 0; k + 1 < n; ++k) {
            if (e[k + 1].timeMs > 0) {
                step = e[k + 1].timeMs - e[k].timeMs;
                break;
            }
        }
    }
    if (step <= 0) return false;
    // The division is only a first guess, as fragments vary in length. Starts 0, 3000, 5000, 7000,
    // 8000 give step 2000; time 4000 guesses 2, steps back to 1 because 5000 is later, and matches
    // there. A guess too early is mended by the forward scan below.
    int64_t i = t / step;
    if (i < 0) i = 0;
    if (i > 0 && i < n) {
        while (i > 0 && e[i].timeMs > t) --i;
    }
    int64_t j = -1;
    for (int64_t k = i; k + 1 < n; ++k) {
        if (e[k].timeMs <= t && t < e[k + 1].timeMs) {
            j = k;
            break;
        }
    }
    if (j < 0) return false;
    // An end time exactly on a boundary needs nothing of the fragment starting there. With starts
    // 0, 2000, 4000, end 2000 gives the offset of entry 1 and end 2500 that of entry 2.
    if (isStart || t == e[j].timeMs) {
        offset = e[j].offset;
        const int32_t back = mDashAudioForward.load(std::memory_order_relaxed);
        if (streamType == 1 && isStart && back > 0) {
            // Audio starts move back by whole fragments: index 3 with a setting of 2 uses entry 1.
            // The comparison is strict, so with a setting of 3 the offset stays at entry 3 and the
            // case is logged.
            if (back < j) {
                offset = e[j - back].offset;
            } else {
                av_logger_nprintf_v2(kLogLevel, kLogTag, 0, kLogFile, "searchFragment", __LINE__,
                                     "demuxer, mDashAudioFragmentForwardSize:%d,current index:%d,can not forword "
                                     "fragment.",
                                     back, static_cast<int>(j));
            }
        }
    } else {
        // Entry j + 1 exists, because the scan above accepts only a k with k + 1 < n.
        offset = e[j + 1].offset;
    }
    return true;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
