/*
 * Turns keyed calls from the reader stage into demuxer operations, keeping the URL, retry switch
 * and configuration itself and handing stream work to the pure virtual methods of a concrete
 * demuxer. Each setter or getter first reduces the key with valueKey, then passes keys it does not
 * know to AVSource.
 */
#include "player/demux/AVDemuxer.h"

#include <cstring>
#include <new>

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {
constexpr int kKeyConfig = 179;
constexpr int kKeyMetrics = 180;
} // namespace

AVDemuxer::AVDemuxer(int sourceId, int ownerId, AVSource* parent) : AVSource(sourceId, kFeatures, ownerId, parent) {
    yqbkit::RefDyn<AVConfig> config;
    AVSource::getRefDyn(kKeyConfig, config);
    mConfig = config.toRefPtr();
    yqbkit::RefDyn<AVMetrics> metrics;
    AVSource::getRefDyn(kKeyMetrics, metrics);
    mMetrics = metrics.toRefPtr();
}

AVDemuxer::~AVDemuxer() {
    char* url = mUrl;
    mUrl = nullptr;
    delete[] url;
    mMetrics.drop();
    mConfig.drop();
}

int AVDemuxer::setValue(int key, const void* data, unsigned long size) {
    switch (valueKey(key)) {
    case 151: {
        // The old URL goes before the new one is checked, so a failed call leaves no URL rather
        // than a stale one. The bytes need no terminator: 5 bytes are copied into 6, the last
        // being zero.
        char* old = mUrl;
        mUrl = nullptr;
        delete[] old;
        if (size == 0 || !data) return -1;
        char* copy = new (std::nothrow) char[size + 1];
        if (!copy) return -1;
        std::memcpy(copy, data, size);
        copy[size] = '\0';
        mUrl = copy;
        return 0;
    }
    case 580: return asyncOpenRepresentation(data, size);
    case 581: return asyncSwitchStream(data, size);
    default: return AVSource::setValue(key, data, size);
    }
}

int AVDemuxer::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    // The plain number is passed on, not key, which may differ from it before valueKey.
    case 933: return switchStream(933, value);
    case 1201: return setDownloadThreadPriority(1201, value);
    case 25151:
        mRetryEnabled = value;
        return 0;
    default: return AVSource::setIntValue(key, value);
    }
}

int AVDemuxer::setInt64Value(int key, unsigned long long value) {
    switch (valueKey(key)) {
    case 111: return changeReadPts(111, static_cast<int64_t>(value));
    case 112: return clearAudioPkt(112, static_cast<int64_t>(value));
    default: return AVSource::setInt64Value(key, value);
    }
}

int AVDemuxer::setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    if (valueKey(key) == kKeyConfig) {
        yqbkit::RefDyn<AVConfig> config;
        config.reset(std::move(object));
        mConfig = config.toRefPtr();
        return 0;
    }
    return AVSource::setRefDyn(key, std::move(object));
}

int AVDemuxer::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    // For key 2 the second argument carries the stream index, not a fallback value.
    case 2: return getStreamTypeByIndex(2, defaultValue);
    case 156: return getStackSize(key, defaultValue);
    case 261: return getStackBufferBlockStatus(key, defaultValue);
    // The fallback is ignored: before a check has run the answer is the initial -1.
    case 549: return mHijackCode;
    default: return AVSource::getIntValue(key, defaultValue);
    }
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
