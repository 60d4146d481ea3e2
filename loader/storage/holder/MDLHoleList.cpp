#include "loader/storage/holder/MDLHoleList.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "loader/core/MDLLog.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/filemanager/MDLFileManager.h"
#include "loader/storage/holder/MDLRingBuffer.h"
#include "loader/storage/holder/MDLStorageHolder.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

void MDLHoleList::reset() {
    mHoles.clear();
    mIndex = 0;
    mKnown = false;
}

void MDLHoleList::build(MDLFileReadWrite* file, int64_t scanStart, int64_t size, bool headBlock) {
    reset();
    int64_t i = scanStart < 0 ? 0 : scanStart;
    while (i < size) {
        int64_t start = legacyholder::nextEmptyPosition(file, i);
        if (start < 0) start = i;
        if (start >= size) break;
        int64_t end = legacyholder::nextCachePosition(file, start);
        if (end < 1) end = 0;
        const int64_t holeEnd = headBlock || end == 0 ? size : end;
        mHoles.push_back(MDLPairValue{start, holeEnd});
        i = holeEnd + 1;
    }
    mKnown = true;
}

bool MDLHoleList::inHole(int64_t off) const {
    if (!mKnown) return false;
    for (const MDLPairValue& hole : mHoles) {
        if (off >= hole.first && off < hole.second) return true;
    }
    return false;
}

MDLPairValue MDLHoleList::findFrom(int64_t off, int64_t syncedSize) const {
    if (!mKnown) return MDLPairValue{-1, -1};
    for (const MDLPairValue& hole : mHoles) {
        if (hole.second > off) return MDLPairValue{std::max(off, hole.first), hole.second};
    }
    return MDLPairValue{std::max(off, syncedSize), syncedSize};
}

void MDLHoleList::advance(int64_t readOff) {
    if (mIndex < static_cast<int>(mHoles.size()) && readOff >= mHoles[mIndex].second) ++mIndex;
}

int64_t MDLHoleList::nextHoleStart(int64_t syncedSize) const {
    if (!mKnown) return 0;
    return mIndex < static_cast<int>(mHoles.size()) ? mHoles[mIndex].first : syncedSize;
}

bool MDLHoleList::mergeEvicted(MDLFileReadWrite* file, int64_t pos, int64_t readOff) {
    if (!file || !file->HasDateEliminate()) return false;
    MDLPairValue range{-1, -1};
    file->GetEliminateEndRange(range);
    mdl_tracer_v2(file, "avmdl", "sto", "have data eliminate, eli_range[%lld:%lld), start_off:%lld",
                  static_cast<long long>(range.first), static_cast<long long>(range.second),
                  static_cast<long long>(pos));
    if (range.first < 0 || range.second <= range.first) return false;
    range.first = std::max(range.first, pos);
    if (range.second <= range.first) return false;
    addHole(mHoles, range);
    mIndex = static_cast<int>(mHoles.size());
    for (size_t i = 0; i < mHoles.size(); ++i) {
        if (mHoles[i].second >= readOff) {
            mIndex = static_cast<int>(i);
            break;
        }
    }
    return true;
}

namespace legacyholder {

MDLFileManager* processFileManager() {
    return dynamic_cast<MDLFileManager*>(MDLSingletonsHolder::getInstance()->getFileManager());
}

int playRingKb(int requestType, int srcType) {
    MDLConfigCenter& config = storageConfig();
    int kb = config.cfg_mem_buffer_kb.get();
    if (requestType == 0) {
        const int perStream =
            srcType == 1 ? config.tmp_dash_audio_ringbuffer_size.get() : config.tmp_dash_video_ringbuffer_size.get();
        if (perStream >= 1) kb = perStream;
    }
    return kb;
}

int64_t nextEmptyPosition(MDLFileReadWrite* file, int64_t off) {
    return file ? file->seek_l(off, MDLFileReadWrite::kSeekCacheEnd) : off;
}

int64_t nextCachePosition(MDLFileReadWrite* file, int64_t off) {
    return file ? file->seek_l(off, MDLFileReadWrite::kSeekNextRange) : -1;
}

bool fileClaims(MDLFileReadWrite* file, int64_t off) {
    return file && off >= 0 && file->seek_l(off, MDLFileReadWrite::kSeekCached) == off;
}

void giveBackBuffer(MDLBuffer* buffer, MDLRingBufferPool* pool) {
    if (!buffer) return;
    buffer->close();
    if (buffer->type() == MDLBuffer::kRing && pool) {
        pool->releaseRingBuffer(static_cast<MDLRingBuffer*>(buffer));
    } else {
        delete buffer;
    }
}

char* toMalloc(char* text) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy) std::memcpy(copy, text, n + 1);
    delete[] text;
    return copy;
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace legacyholder
} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
