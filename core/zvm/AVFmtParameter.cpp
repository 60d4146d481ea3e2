/*
 * Copies and frees the media description. Both copy paths run through copyCommon(), which
 * duplicates the stream records and metadata, so source and copy can be destroyed independently.
 * Assignment then adds the file size and position figures.
 */
#include "core/zvm/AVFmtParameter.h"

#include <cstring>

namespace com {
namespace xq {
namespace zvm {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Atomics can't be copied directly, so each is loaded and stored. Every word arrives whole, but a
// set of them is no snapshot: the reader thread may change one between two calls.
template <class T>
void copyWord(std::atomic<T>& to, const std::atomic<T>& from) {
    to.store(from.load(kRelaxed), kRelaxed);
}

char* copyText(const char* text) {
    if (text == nullptr) return nullptr;
    // One more than the length for the terminator: "abc" takes 4 bytes.
    const size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

} // namespace

AVFmtParameter::AVFmtParameter() {
    // These two arrays have no initializer in the class, so each constructor has to pass through
    // here.
    for (int i = 0; i < kSlots; ++i) {
        mFullCacheSeconds[i].store(2, kRelaxed);
        mMaxCacheSeconds[i].store(30, kRelaxed);
    }
}

// Delegating first leaves mMetaData null, which setMetaData() needs before it deletes the old
// text.
AVFmtParameter::AVFmtParameter(const AVFmtParameter& other) : AVFmtParameter() { copyCommon(other); }

AVFmtParameter& AVFmtParameter::operator=(const AVFmtParameter& other) {
    // Without this, self-assignment would replace each stream record by its own clone.
    if (&other == this) return *this;
    copyCommon(other);
    copyWord(mOnePercentSize, other.mOnePercentSize);
    copyWord(mFileSize, other.mFileSize);
    copyWord(mReportedPosition, other.mReportedPosition);
    copyWord(mLoadPosition, other.mLoadPosition);
    return *this;
}

AVFmtParameter::~AVFmtParameter() {
    delete[] mMetaData;
    mMetaData = nullptr;
    for (Strong<StreamParameter>& s : mStreams) s.drop();
}

void AVFmtParameter::setMetaData(const char* text) {
    // Copied before the old text is freed, so text may point into the current metadata.
    char* copy = copyText(text);
    delete[] mMetaData;
    mMetaData = copy;
}

void AVFmtParameter::copyCommon(const AVFmtParameter& other) {
    copyWord(mDuration, other.mDuration);
    copyWord(mStreamCount, other.mStreamCount);
    for (int i = 0; i < kSlots; ++i) {
        mMediaType[i] = other.mMediaType[i];
        copyWord(mHasStream[i], other.mHasStream[i]);
        copyWord(mSecondOfFrames[i], other.mSecondOfFrames[i]);
        copyWord(mMinBuffers[i], other.mMinBuffers[i]);
        copyWord(mFullBuffers[i], other.mFullBuffers[i]);
        copyWord(mFullCacheSeconds[i], other.mFullCacheSeconds[i]);
        copyWord(mMaxCacheSeconds[i], other.mMaxCacheSeconds[i]);
        copyWord(mMaxBuffers[i], other.mMaxBuffers[i]);
        copyWord(mPlayedSize[i], other.mPlayedSize[i]);
        copyWord(mCachedDuration[i], other.mCachedDuration[i]);
        copyWord(mCachedBytes[i], other.mCachedBytes[i]);
        copyWord(mLastPos[i], other.mLastPos[i]);
        copyWord(mTotalDuration[i], other.mTotalDuration[i]);
        mLastDts[i] = other.mLastDts[i];
        StreamParameter* source = other.mStreams[i].get();
        // An empty slot stays empty, replacing any record held before.
        StreamParameter* copy = source ? static_cast<StreamParameter*>(source->clone()) : nullptr;
        mStreams[i] = Strong<StreamParameter>(copy);
    }
    copyWord(mSegmented, other.mSegmented);
    setMetaData(other.mMetaData);
}

} // namespace zvm
} // namespace xq
} // namespace com
