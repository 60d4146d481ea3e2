/*
 * Checks how a media description is duplicated. Copy construction and assignment share a common
 * set of fields, including fresh copies of the metadata and stream records; assignment also takes
 * over file size and positions. One helper fills a source and another checks the common part
 * against the same literal numbers, so the two must be changed together.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/zvm/AVFmtParameter.h"

namespace {

using com::xq::zvm::AVFmtParameter;
using com::xq::zvm::AudioParameter;
using com::xq::zvm::StreamParameter;
using com::xq::zvm::Strong;
using com::xq::zvm::VideoParameter;

// The values differ from the defaults, so a field that was not copied is noticed. For instance,
// media type 2 becomes 1, because its default equals its index.
void fill(AVFmtParameter& p) {
    p.mDuration = 12000;
    p.mStreamCount = 2;
    p.mStreams[0] = Strong<StreamParameter>(new VideoParameter());
    p.mStreams[0]->setIntValue(15, 640);
    p.mStreams[1] = Strong<StreamParameter>(new AudioParameter());
    p.mMediaType[2] = 1;
    p.mHasStream[1] = 1;
    p.mStreamEnding[0] = 1;
    p.mStreamFrames[0] = 1;
    p.mSecondOfFrames[0] = 25;
    p.mMinBuffers[0] = 3;
    p.mFullBuffers[0] = 50;
    p.mFullCacheSeconds[0] = 4;
    p.mMaxCacheSeconds[0] = 9;
    p.mMaxBuffers[0] = 225;
    p.setMetaData("{\"a\":1}");
    p.mLoadedSize = 111;
    p.mTotalLoadedSize = 222;
    p.mPlayedSize[1] = 333;
    p.mOnePercentSize = 10;
    p.mFileSize = 1000;
    p.mReportedPosition = 500;
    p.mLoadPosition = 600;
    p.mFirstPacketTimes[0] = 77;
    p.mLastDts[1] = 88;
    p.mCachedDuration[0] = 40;
    p.mCachedBytes[0] = 400;
    p.mLastPos[0] = 4000;
    p.mTotalDuration[0] = 80;
    p.mSegmented = 1;
    p.mBitrate = 999;
}

void expectCommonCopied(const AVFmtParameter& copy, const AVFmtParameter& source) {
    EXPECT_EQ(copy.mDuration.load(), 12000);
    EXPECT_EQ(copy.mStreamCount.load(), 2);
    EXPECT_EQ(copy.mMediaType[2], 1);
    EXPECT_EQ(copy.mHasStream[1].load(), 1);
    EXPECT_EQ(copy.mSecondOfFrames[0].load(), 25);
    EXPECT_EQ(copy.mMinBuffers[0].load(), 3);
    EXPECT_EQ(copy.mFullBuffers[0].load(), 50);
    EXPECT_EQ(copy.mFullCacheSeconds[0].load(), 4);
    EXPECT_EQ(copy.mMaxCacheSeconds[0].load(), 9);
    EXPECT_EQ(copy.mMaxBuffers[0].load(), 225);
    EXPECT_EQ(copy.mPlayedSize[1].load(), 333);
    EXPECT_EQ(copy.mCachedDuration[0].load(), 40);
    EXPECT_EQ(copy.mCachedBytes[0].load(), 400);
    EXPECT_EQ(copy.mLastPos[0].load(), 4000);
    EXPECT_EQ(copy.mTotalDuration[0].load(), 80);
    EXPECT_EQ(copy.mLastDts[1], 88);
    EXPECT_EQ(copy.mSegmented.load(), 1);
    // A fresh copy of the metadata and of each stream record.
    ASSERT_NE(copy.mMetaData, nullptr);
    EXPECT_NE(copy.mMetaData, source.mMetaData);
    EXPECT_STREQ(copy.mMetaData, "{\"a\":1}");
    ASSERT_TRUE(copy.mStreams[0]);
    // Different objects with the same value under key 15 show that the record was duplicated and
    // not shared.
    EXPECT_NE(copy.mStreams[0].get(), source.mStreams[0].get());
    EXPECT_EQ(copy.mStreams[0]->getIntValue(15, 0), 640);
    // The slot is typed as the base class, so the cast succeeds only if the copy kept the record's
    // actual type.
    EXPECT_NE(dynamic_cast<AudioParameter*>(copy.mStreams[1].get()), nullptr);
    // A slot left empty in the source stays empty instead of getting a default record.
    EXPECT_FALSE(copy.mStreams[2]);
}

TEST(AVFmtParameterTest, DefaultsOfTheDescription) {
    AVFmtParameter p;
    EXPECT_EQ(p.mMediaType[0], 0);
    EXPECT_EQ(p.mMediaType[1], 1);
    EXPECT_EQ(p.mMediaType[2], 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p.mFullCacheSeconds[i].load(), 2);
        EXPECT_EQ(p.mMaxCacheSeconds[i].load(), 30);
        EXPECT_EQ(p.mLastDts[i], AVFmtParameter::kNoTime);
    }
    EXPECT_EQ(p.mMetaData, nullptr);
}

TEST(AVFmtParameterTest, CopyKeepsTheListedFieldsOnly) {
    AVFmtParameter source;
    fill(source);
    const AVFmtParameter copy(source);
    expectCommonCopied(copy, source);
    // The source holds nonzero values in all the fields checked from here on, so 0 means that the
    // copy starts them afresh.
    EXPECT_EQ(copy.mStreamEnding[0].load(), 0);
    EXPECT_EQ(copy.mStreamFrames[0].load(), 0);
    EXPECT_EQ(copy.mLoadedSize.load(), 0);
    EXPECT_EQ(copy.mTotalLoadedSize.load(), 0);
    EXPECT_EQ(copy.mFileSize.load(), 0);
    EXPECT_EQ(copy.mOnePercentSize.load(), 0);
    EXPECT_EQ(copy.mReportedPosition.load(), 0);
    EXPECT_EQ(copy.mLoadPosition.load(), 0);
    EXPECT_EQ(copy.mFirstPacketTimes[0].load(), 0);
    EXPECT_EQ(copy.mBitrate.load(), 0);
}

TEST(AVFmtParameterTest, AssignmentAlsoCopiesSizesAndKeepsTheRest) {
    AVFmtParameter source;
    fill(source);
    AVFmtParameter target;
    // These three numbers differ from both the defaults and the source, which holds 111, 999 and
    // 1. The checks at the end can therefore tell a kept field from one that was copied or reset.
    target.mLoadedSize = 5;
    target.mBitrate = 6;
    target.mStreamFrames[0] = 7;
    // Assignment has to replace existing text, a case that copy construction never meets.
    target.setMetaData("old");
    target = source;
    expectCommonCopied(target, source);
    EXPECT_EQ(target.mFileSize.load(), 1000);
    EXPECT_EQ(target.mOnePercentSize.load(), 10);
    EXPECT_EQ(target.mReportedPosition.load(), 500);
    EXPECT_EQ(target.mLoadPosition.load(), 600);
    EXPECT_EQ(target.mLoadedSize.load(), 5); // not copied: kept
    EXPECT_EQ(target.mBitrate.load(), 6);
    EXPECT_EQ(target.mStreamFrames[0].load(), 7);
}

} // namespace
