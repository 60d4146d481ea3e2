/*
 * Opens and closes a VideoToolbox decompression session for H.264 and HEVC and manages the buffers
 * around it. open copies the parent's switches into members and calls openSession, which has
 * createFmtDescription turn the extra data into a format description, picks an output pixel format
 * and creates the session. The reference count found in the SPS, mMaxRefFrames, then sets the
 * freeze size of the output queue and the number of frame buffers. start opens the queues, stop
 * closes them and wakes waiting threads, and the session must be closed before the queues are
 * cleared, because its callback works on this object.
 */
#include "player/codec/VtbCodec.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/pixfmt.h>
}

#include "core/utils/AVLogger.h"
#include "core/zvm/AVParameter.h"
#include "player/codec/NALConvert.h"
#include "player/codec/NALParser.h"
#include "player/codec/VtbCodecParameter.h"
#include "player/codec/VtbFrameBuffer.h"
#include "player/formats/FFmpegConvert.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace cv = zvplatform::corevideo;
namespace vt = zvplatform::videotoolbox;

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "VtbCodec.cpp";

// Parent keys (the decoder module, then the player's option store).
enum : int {
    kKeyConfig = 179,
    kKeyStreamParameter = 240,
    kKeyKeepSessionOnFlush = 391,
    kKeySkipRasl = 394,
    kKeyIgnoreBadData = 406,
    kKeyInBandSps = 417,
    kKeyHdrOutput = 498,
    kKeyBgraOutput = 598,
    kKeyHidePreroll = 772,
    kKeyDisplayP3 = 925,
    kKeyError = 945,
    kKeyDrop1 = 966,
    kKeyDrop2 = 967,
    kKeyFramesDrop = 969,
    kKeyAllowManyRefs = 1013,
    kKeyLayeredHevc = 1114,
    kKeySkipLevel = 1136,
    kKeyGeometryWidth = 21,
    kKeyGeometryHeight = 22,
    kKeyReduceThreshold = 380,
    kKeyCheckBadDataOption = 25235,
    kKeyFallbackToSoftware = 25326,
};

// Configuration keys.
enum : int {
    kCfgStackReduce = 42003,
    kCfgBgraForP3 = 42052,
    kCfgFullRangeNv12 = 42100,
    kCfgDirectFirstKeyFrame = 42112,
    kCfgHdrAuto = 42116,
    kCfgHevcReorder = 42123,
    kCfgLogSkips = 42509,
    kCfgIgnoreBadDataOnHdr = 42858,
    kCfgTolerateMalfunction = 42866,
    kCfgIgnoreAllBadData = 42871,
    kCfgSkipHiddenPackets = 43004,
    kCfgInvalidateOnClose = 49051,
};

// Stream parameter keys.
enum : int {
    kParamCodecId = 5,
    kParamWidth = 15,
    kParamHeight = 16,
    kParamPixelFormat = 34,
    kParamProfile = 36,
    kParamFrameRate = 39,
    kParamMatrix = 205,
    kParamPrimaries = 206,
    kParamTransfer = 207,
    kParamDovi = 799,
};

// The player's pixel-format ids.
enum : int {
    kPixelYuv420p = 0,
    kPixelBgra = 8,
    kPixelNv12 = 17,
    kPixelYuv444p = 18,
    kPixelYuv420p10 = 19,
    kPixelYuvj420p = 22,
    kPixelP010 = 24,
};

// Returned by openSession, and passed on by open, when the frame rate is too low for this codecer.
constexpr int kSoftware = 104;
constexpr int kErrorSessionNotOpened = 1007;
constexpr int kCreateAttempts = 4;
constexpr int kCreateRetryMs = 100;
constexpr int kRefPacketCapacity = 128;
// Put into mLastOutputPts at construction and again for each new session, so that no pts of an
// earlier session is left there.
constexpr int64_t kNoOutputPts = -2147483648LL;
// A stream with more reference frames is refused, or cut to this number when the parent's key 1013
// is 1.
constexpr int kMaxRefFramesLimit = 10;

// Both ten-bit formats map to one id, and 420v and 420f both fall to NV12, so the id does not tell
// full range from video range.
int formatCodeOf(cv::PixelFormat format) {
    switch (format) {
    case cv::kPixelFormatx420:
    case cv::kPixelFormatxf20:
        return kPixelP010;
    case cv::kPixelFormatBGRA:
        return kPixelBgra;
    default:
        return kPixelNv12;
    }
}

// The 24-byte Dolby Vision configuration atom.
std::vector<uint8_t> doviAtom(const AVDOVIDecoderConfigurationRecord& r) {
    // The vector starts zeroed, so the bytes that are not set below stay 0.
    std::vector<uint8_t> atom(24, 0);
    atom[0] = r.dv_version_major;
    atom[1] = r.dv_version_minor;
    // Seven bits of profile, six of level and three flags fill 16 bits, stored high byte first.
    // Profile 8, level 6 with the rpu and bl flags set gives 0x1000 + 0x30 + 4 + 1 = 0x1035, so
    // the bytes are 0x10 and 0x35.
    const unsigned bits = (static_cast<unsigned>(r.dv_profile & 0x7f) << 9) |
                          (static_cast<unsigned>(r.dv_level & 0x3f) << 3) | ((r.rpu_present_flag & 1u) << 2) |
                          ((r.el_present_flag & 1u) << 1) | (r.bl_present_flag & 1u);
    atom[2] = static_cast<uint8_t>(bits >> 8);
    atom[3] = static_cast<uint8_t>(bits);
    // The compatibility id sits in the upper half of the byte: an id of 1 is stored as 0x10.
    atom[4] = static_cast<uint8_t>((r.dv_bl_signal_compatibility_id & 0x0f) << 4);
    return atom;
}

} // namespace

// These macros pass `this` as the log source, so they work only inside non-static members.
#define VTB_INFO(...) av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
#define VTB_WARN(...) av_logger_cprintf(AV_LOG_LEVEL_WARN, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
#define VTB_ERROR(...) av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// ------------------------------------------------------------ frame slots

void FrameInfo::copyBufferToFrame(AVBuffer* packet) {
    // A packet without a pts gets INT64_MIN, which keeps it apart from a real pts of 0. The casts
    // are there because the buffer stores 64-bit values as unsigned.
    pts = static_cast<int64_t>(packet->getInt64Value(67, static_cast<unsigned long long>(INT64_MIN)));
    serial = packet->getIntValue(96, 0);
    for (int i = 0; i < 4; ++i) area[i] = packet->getIntValue(70 + i, 0);
    width = packet->getIntValue(15, 0);
    height = packet->getIntValue(16, 0);
    rotation = packet->getIntValue(35, 0);
    streamType = packet->getIntValue(2, 0);
    streamIndex = packet->getIntValue(3, 0);
    value251 = packet->getIntValue(251, 0);
    flags = packet->getIntValue(75, 0);
    duration = static_cast<int64_t>(packet->getInt64Value(76, 0));
}

// Gives the decoded frame the values its packet carried. Width, height and flags stay in the slot
// and are not copied to the frame.
void FrameInfo::copyFrameToBuffer(AVBuffer* frame) const {
    frame->setInt64Value(67, static_cast<unsigned long long>(pts));
    frame->setIntValue(96, serial);
    for (int i = 0; i < 4; ++i) frame->setIntValue(70 + i, area[i]);
    frame->setIntValue(35, rotation);
    frame->setIntValue(2, streamType);
    frame->setIntValue(3, streamIndex);
    frame->setIntValue(251, value251);
    frame->setInt64Value(76, static_cast<unsigned long long>(duration));
}

// ------------------------------------------------------------ output queue

void VtbOutputQueue::insertSorted_r(AVBuffer* frame) {
    const int64_t pts = static_cast<int64_t>(frame->getInt64Value(67, 0));
    for (Node* node = headNode(); node != nullptr; node = node->next) {
        // Strictly greater, so a frame goes behind those with an equal pts and arrival order is
        // kept among them. With 0, 40 and 120 queued, 80 goes in before 120; a frame that is not
        // below any other goes to the tail.
        if (static_cast<int64_t>(node->item->getInt64Value(67, 0)) > pts) {
            insertBefore(node, frame);
            countUp();
            return;
        }
    }
    insertTail(frame);
    countUp();
}

// The queue is kept sorted, so the head has the lowest pts. Null when the queue is empty.
AVBuffer* VtbOutputQueue::takeHead_r() {
    Node* head = headNode();
    return head ? removeNode(head) : nullptr;
}

// ------------------------------------------------------------ the codecer

VtbCodec::VtbCodec(int ownerId)
    : AVCodecer(2, 3, ownerId),
      mRefPackets("vtb reference packets"),
      mOutputQueue("vtb codec queue"),
      mFrameStack("vtb codec stack"),
      mLastOutputPts(kNoOutputPts),
      mFirstPts(INT64_MIN) {
    for (auto& size : mLineSizes) size.store(0);
}

VtbCodec::~VtbCodec() {
    // First, because it waits for the frames still being decoded; their callback would otherwise
    // reach queues that are already cleared.
    closeSession();
    mRefPackets.clear();
    mOutputQueue.clear();
    mFrameStack.clear();
}

int VtbCodec::parentInt(int key, int defaultValue) const {
    AVSource* p = parent();
    return p ? p->getIntValue(key, defaultValue) : defaultValue;
}

void VtbCodec::setParentInt(int key, int value) {
    if (AVSource* p = parent()) p->setIntValue(key, value);
}

// mConfig is fetched in open, so before that every lookup gives the caller's default.
int VtbCodec::configInt(int key, int defaultValue) const {
    return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue;
}

Strong<StreamParameter> VtbCodec::streamParameter() const {
    Strong<StreamParameter> parameter;
    if (AVSource* p = parent()) p->getStrong(kKeyStreamParameter, parameter);
    return parameter;
}

int VtbCodec::getIntValue(int key, int defaultValue) const {
    const int k = valueKey(key);
    switch (k) {
    case 15:
        return mWidth.load();
    case 16:
        return mHeight.load();
    case 34:
        return frameFormatCode();
    case 70:
    case 71:
    case 72:
    case 73:
        return mLineSizes[k - 70].load();
    case 155:
        return mOutputQueue.count();
    case 156:
        return mFrameStack.count();
    case 157: {
        const int free = mFrameStack.count();
        // -1 when more than mMaxRefFrames + 1 buffers are out. With 8 buffers and 4 reference
        // frames, 2 free ones give 7 < 8 and so -1, while 3 free ones give 8 < 8, which is false,
        // and so 0.
        return free + mMaxRefFrames.load() + 1 < std::max(mFrameStack.maximum(), free) ? -1 : 0;
    }
    case 174: {
        const int free = mFrameStack.count();
        const int capacity = mFrameStack.maximum();
        return capacity >= free ? capacity : free;
    }
    case 205:
        return mMatrix.load();
    case 206:
        return mPrimaries.load();
    case 207:
        return mTransfer.load();
    case 441:
        return mCodecKind;
    case 544:
        return mErrorLatched.load() ? 1 : 0;
    case 1039:
    case 1040: {
        // One pass under the slot lock serves both keys: 1039 asks whether all slots are busy,
        // 1040 whether at least one is.
        std::lock_guard<std::mutex> lock(mSlotMutex);
        int busy = 0;
        for (const FrameInfo& slot : mSlots) busy += slot.busy ? 1 : 0;
        return k == 1039 ? (busy == kSlotCount ? 1 : 0) : (busy > 0 ? 1 : 0);
    }
    case 234:
    case 323:
        return 1;
    default:
        return AVCodecer::getIntValue(key, defaultValue);
    }
}

// --------------------------------------------------------------- opening

int VtbCodec::open() {
    if (!parent()) return -1;
    const int base = AVSource::open();
    if (base != 0) return base;

    yqbkit::RefDyn<AVConfig> config;
    parent()->getRefDyn(kKeyConfig, config);
    mConfig = config.toRefPtr();

    // The switches are copied into members before openSession runs, since closeSession, its first
    // step, already looks at mInvalidateOnClose.
    mKeepSessionOnFlush = parentInt(kKeyKeepSessionOnFlush, 0) > 0;
    mSkipRasl = parentInt(kKeySkipRasl, 0) > 0;
    mIgnoreBadData = parentInt(kKeyIgnoreBadData, 0) > 0;
    mDrop1 = parentInt(kKeyDrop1, 0);
    mDrop2 = parentInt(kKeyDrop2, 0);
    mFramesDrop = parentInt(kKeyFramesDrop, 0);
    mInBandSpsCheck = parentInt(kKeyInBandSps, 0) > 0;
    mSkipLevel = parentInt(kKeySkipLevel, 0);
    mLogSkips = configInt(kCfgLogSkips, 0);
    mDirectFirstKeyFrame = configInt(kCfgDirectFirstKeyFrame, 0);
    mInvalidateOnClose = configInt(kCfgInvalidateOnClose, 0) == 2;
    mIgnoreBadDataOnHdr = configInt(kCfgIgnoreBadDataOnHdr, 0) > 0;
    mTolerateMalfunction = configInt(kCfgTolerateMalfunction, 0) > 0;
    // True when the bad-data option is set or when fallback to software is off; with both keys
    // missing it is true through the second half.
    mBadDataOptionAllows = parentInt(kKeyCheckBadDataOption, 0) != 0 || parentInt(kKeyFallbackToSoftware, 0) == 0;
    mIgnoreAllBadData = configInt(kCfgIgnoreAllBadData, 0);
    mSkipCount = 0;
    mFrameSkipCount = 0;
    mMalfunctionCount = 0;

    const int session = openSession();
    if (session != 0) {
        VTB_ERROR("open session fail!");
        // The parent is told through its error key, and the caller gets the session's own code,
        // which may be -1, kSoftware or a platform status.
        setParentInt(kKeyError, kErrorSessionNotOpened);
        return session;
    }

    // Must follow openSession, because createFmtDescription sets mMaxRefFrames from the SPS on the
    // way.
    const int stack = calcStackSize(mMaxRefFrames.load());
    mOutputQueue.allocCaches(stack);
    mOutputQueue.setMaximum(stack);
    setFreeze(mMaxRefFrames.load());
    mRefPackets.setMaximum(kRefPacketCapacity);
    updateStackSize(stack);

    mCodecKind = 1;
    // Asked of this codecer itself, unlike the parentInt reads above.
    mHidePreroll = getIntValue(kKeyHidePreroll, 0);
    mSkipHiddenPackets = configInt(kCfgSkipHiddenPackets, 1);
    mPullMode.store(0);
    VTB_INFO("open ok drop1:%d, drop2:%d, framesdrop:%d, enable invalidate session:%d", mDrop1, mDrop2, mFramesDrop,
             mInvalidateOnClose ? 1 : 0);
    return 0;
}

int VtbCodec::openSession() {
    // Any earlier session goes first, so this method also serves to rebuild one.
    closeSession();

    Strong<StreamParameter> stream = streamParameter();
    // The parameter is built from the stream only when none is held yet; otherwise the one already
    // held is used, and the stream may then be missing.
    if (!mParameter) {
        if (!stream) return -1;
        VTB_INFO("pixelFormat: %d, colorPrimaries:%d, colorTrc:%d", stream->getIntValue(kParamPixelFormat, -1),
                 stream->getIntValue(kParamPrimaries, -1), stream->getIntValue(kParamTransfer, -1));
        if (!stream->getData() || stream->getSize() < 1 || stream->getSize() > static_cast<unsigned long>(INT_MAX)) {
            return -1;
        }
        // The id is converted to FFmpeg's numbering because createFmtDescription compares it with
        // AV_CODEC_ID values.
        const int codecId =
            ffmpeg::FFmpegConvert::convertZVCodecIDToFF(stream->getIntValue(kParamCodecId, -1), AV_CODEC_ID_NONE);
        auto* parameter = new VtbCodecParameter(
            codecId, stream->getIntValue(kParamWidth, -1), stream->getIntValue(kParamHeight, -1),
            stream->getIntValue(kParamPixelFormat, -1), stream->getIntValue(kParamMatrix, -1),
            stream->getIntValue(kParamPrimaries, -1), stream->getIntValue(kParamTransfer, -1));
        parameter->fill(stream->getData(), static_cast<int>(stream->getSize()), 0);
        mParameter = parameter;
    }
    auto* parameter = static_cast<VtbCodecParameter*>(mParameter);
    if (!parameter->isValid()) return -1;

    AVIntPair rate{0, 0};
    parameter->getValue(kParamFrameRate, &rate, sizeof(rate));
    // The stream's frame rate stands in only when the codecer's own parameter gave 0/0.
    if (rate.num == 0 && rate.den == 0 && stream) stream->getValue(kParamFrameRate, &rate, sizeof(rate));
    // Milliseconds per frame, in 64 bits. One frame in ten seconds (1/10) gives 10000 and is
    // accepted; 1/11 gives 11000 and goes to software. The test for zero parts also prevents a
    // division by zero.
    if (rate.num != 0 && rate.den != 0 && 1000LL * rate.den / rate.num >= 10001) {
        VTB_WARN("framerate too low,fallback to software decode");
        return kSoftware;
    }

    const int width = parameter->getIntValue(kParamWidth, -1);
    const int height = parameter->getIntValue(kParamHeight, -1);
    mPixelFormat = parameter->getIntValue(kParamPixelFormat, -1);
    const auto* dovi =
        stream ? reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(stream->getPtrValue(kParamDovi)) : nullptr;
    // Has to run before the output format is chosen: for HEVC it may replace mPixelFormat with
    // what the SPS says, and the tests below depend on it.
    if (createFmtDescription(parameter->getData(), static_cast<int>(parameter->getSize()), width, height, dovi) != 0) {
        return -1;
    }

    const int primaries = parameter->getIntValue(kParamPrimaries, -1);
    // Later tests overwrite earlier ones, so the order sets the priority: Display P3 is weakest,
    // then full-range 4:2:0, then ten-bit output, and the parent's BGRA switch wins over all of
    // them.
    cv::PixelFormat format = cv::kPixelFormat420v;
    if (configInt(kCfgHdrAuto, 0) < 1 && parentInt(kKeyDisplayP3, 0) > 0 && primaries == AVCOL_PRI_SMPTE432) {
        if (configInt(kCfgBgraForP3, 0) < 1) {
            format = cv::kPixelFormatBGRA;
            VTB_INFO("Display P3");
        } else {
            format = cv::kPixelFormat420f;
            VTB_INFO("Display P3 Use NV12");
        }
    }
    if (mPixelFormat == kPixelYuvj420p && configInt(kCfgFullRangeNv12, 0) != 0) format = cv::kPixelFormat420f;
    if (mPixelFormat == kPixelYuv420p10 && (parentInt(kKeyHdrOutput, 0) > 0 || configInt(kCfgHdrAuto, 0) > 0)) {
        format = dovi && dovi->dv_profile == 5 ? cv::kPixelFormatxf20 : cv::kPixelFormatx420;
    }
    if (parentInt(kKeyBgraOutput, 0) == 1) format = cv::kPixelFormatBGRA;
    mOutputFormat = format;

    vt::DestinationImageBufferAttributes attributes;
    attributes.pixelFormatType = format;
    attributes.metalCompatible = true;
    // The session keeps a plain pointer to this object, so the object has to outlive it;
    // closeSession waits for outstanding frames for that reason.
    const vt::VTDecompressionOutputCallbackRecord callback{&VtbCodec::didDecompress, this};
    vt::OSStatus status = vt::noErr;
    // Four attempts with a wait after the first three, so about 300 ms of waiting at worst.
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        status = vt::VTDecompressionSessionCreate(mFormatDescription, nullptr, &attributes, &callback, &mSession);
        if (status == vt::noErr) break;
        VTB_WARN("create decompression session failed status=%d, attempt:%d", status, attempt + 1);
        if (attempt + 1 == kCreateAttempts) break;
        // The retry wait: ends early only at stop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCreateRetryMs);
        for (;;) {
            // Looked at before every sleep, because a sleep can end early; without the deadline an
            // early wakeup would cut the retry wait short.
            if (getState() == utils::AVState::kStopped) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            mSleeper.sleep(left.count(), nullptr);
        }
        // Leaves with the failed status still set, so the test below reports the failure.
        if (getState() == utils::AVState::kStopped) break;
    }
    if (status != vt::noErr) {
        mSession = nullptr;
        return status;
    }

    // These values are published only after the session exists, so a failed creation doesn't
    // announce a new output format.
    mFrameFormatCode.store(formatCodeOf(format));
    mParameterTransfer.store(parameter->getIntValue(kParamTransfer, -1));
    mHdrSession.store(mHdr);
    mSessionState.store(kOpen);
    {
        std::lock_guard<std::mutex> lock(mSlotMutex);
        // Slots of the previous session are reset under their lock, which busy-slot queries take
        // as well.
        for (FrameInfo& slot : mSlots) slot = FrameInfo();
    }
    // mLastOutputPts is guarded by the output queue's own lock.
    mOutputQueue.lock();
    mLastOutputPts = kNoOutputPts;
    mOutputQueue.unlock();
    setFreeze(mMaxRefFrames.load());
    updateStackSize(calcStackSize(mMaxRefFrames.load()));
    return 0;
}

int VtbCodec::createFmtDescription(const uint8_t* data, int size, int width, int height,
                                   const AVDOVIDecoderConfigurationRecord* dovi) {
    const int codecId = mParameter ? mParameter->getIntValue(kParamCodecId, -1) : -1;
    const bool h264 = codecId == AV_CODEC_ID_H264;
    if (!h264 && codecId != AV_CODEC_ID_HEVC) {
        VTB_ERROR("unsupported codec type: %d", codecId);
        return -1;
    }
    uint8_t* converted = nullptr;
    int convertedSize = 0;
    // Every H.264 stream is converted as H.264: its extra data may hold more
    // than two units, which must not be taken for an HEVC record.
    if (utils::convertAnnexbExtradataToAvcc(data, size, &converted, &convertedSize, h264) == 0) {
        mAnnexB = true;
        data = converted;
        size = convertedSize;
    } else {
        mAnnexB = false;
    }
    // Frees the new[] arrays on each return path. After a conversion `data` points into record, so
    // record has to live until the format description has been created.
    struct Owned {
        uint8_t* p = nullptr;
        ~Owned() { delete[] p; }
    } record{converted}, sps, pps, vps, sei;
    int spsLen = 0;
    int ppsLen = 0;
    int vpsLen = 0;
    int seiLen = 0;

    Strong<StreamParameter> stream = streamParameter();
    if (stream) mProfile = stream->getIntValue(kParamProfile, 0);

    if (h264) {
        utils::getH264SpsPps(data, size, &sps.p, &spsLen, &pps.p, &ppsLen);
        // The current value goes in because a failed validation leaves the outputs untouched, and
        // the old count is then still usable.
        int maxRef = mMaxRefFrames.load();
        int level = 0;
        int profile = 0;
        const bool valid = utils::validate_avcC_spc(data, size, &maxRef, &level, &profile);
        // With 16 reference frames the open fails, unless the parent's key 1013 is 1; then the
        // count is cut to 10. The same key lets a record through that did not validate.
        if (!valid || maxRef > kMaxRefFramesLimit) {
            if (parentInt(kKeyAllowManyRefs, 0) != 1) {
                VTB_ERROR("invalid avcC parameter");
                return -1;
            }
            VTB_WARN("vtb mMaxRefFrames is %d", maxRef);
            maxRef = std::min(maxRef, kMaxRefFramesLimit);
        }
        mMaxRefFrames.store(std::max(maxRef, 0));
    } else {
        const bool layered = parentInt(kKeyLayeredHevc, 0) > 0;
        utils::getHevcSpsPps(data, size, &sps.p, &spsLen, &pps.p, &ppsLen, &vps.p, &vpsLen, &sei.p, &seiLen, layered);
        // Width and height are passed by reference, so a missing size can be filled in from the
        // SPS for the description created below.
        updatePixelFormat(sps.p, spsLen, width, height);
        utils::pexa_vc1_sps_info info{};
        // Only a reorder depth of 1 to 4 replaces mMaxRefFrames; with 0, with 5 or more, or when
        // the SPS does not parse, the earlier value stays.
        if (configInt(kCfgHevcReorder, 0) > 0 && sps.p && utils::parser_pexa_vc1_sps_info2(sps.p, spsLen, &info) &&
            info.sps_max_num_reorder_pics >= 1 && info.sps_max_num_reorder_pics <= 4) {
            VTB_INFO("update vtb mMaxRefFrames %d --> %d", mMaxRefFrames.load(), info.sps_max_num_reorder_pics);
            mMaxRefFrames.store(info.sps_max_num_reorder_pics);
            setFreeze(info.sps_max_num_reorder_pics);
        }
    }

    vt::CMFormatDescriptionRelease(mFormatDescription);
    mFormatDescription = nullptr;
    vt::OSStatus status = vt::noErr;
    const int matrix = mParameter->getIntValue(kParamMatrix, -1);
    const int primaries = mParameter->getIntValue(kParamPrimaries, -1);
    const int transfer = mParameter->getIntValue(kParamTransfer, -1);
    const int displayP3 = parentInt(kKeyDisplayP3, 0);
    const int hdrOutput = parentInt(kKeyHdrOutput, 0);

    if (configInt(kCfgHdrAuto, 0) > 0 && !h264 && vps.p && sps.p && pps.p) {
        VTB_INFO("open hdr auto identifi");
        // The SEI comes last so that a count of 3 simply leaves it out. The 4 passed after the
        // sizes is the length in bytes of the field in front of each NAL unit.
        const uint8_t* sets[4] = {vps.p, sps.p, pps.p, sei.p};
        const size_t sizes[4] = {static_cast<size_t>(vpsLen), static_cast<size_t>(spsLen),
                                 static_cast<size_t>(ppsLen), static_cast<size_t>(seiLen)};
        status = vt::CMVideoFormatDescriptionCreateFromHEVCParameterSets(sei.p ? 4 : 3, sets, sizes, 4, nullptr,
                                                                         &mFormatDescription);
    } else {
        vt::VideoFormatExtensions extensions;
        extensions.sampleDescriptionAtoms[h264 ? "avcC" : "hvcC"].assign(data, data + size);
        if (dovi) {
            // The name of the atom depends on the profile: dvcC for 5, dvvC for the others.
            extensions.sampleDescriptionAtoms[dovi->dv_profile == 5 ? "dvcC" : "dvvC"] = doviAtom(*dovi);
            VTB_INFO("DOVI,version:%d.%d,profile:%d,level:%d,rpu flag:%d,el flag:%d,bl flag:%d,compatibility id:%d",
                     dovi->dv_version_major, dovi->dv_version_minor, dovi->dv_profile, dovi->dv_level,
                     dovi->rpu_present_flag, dovi->el_present_flag, dovi->bl_present_flag,
                     dovi->dv_bl_signal_compatibility_id);
        }
        extensions.chromaLocationTopField = vt::kCMFormatDescriptionChromaLocation_Left;
        extensions.chromaLocationBottomField = vt::kCMFormatDescriptionChromaLocation_Left;
        switch (matrix) {
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            extensions.yCbCrMatrix = cv::kImageBufferYCbCrMatrix_ITU_R_601_4;
            break;
        case AVCOL_SPC_SMPTE240M:
            extensions.yCbCrMatrix = cv::kImageBufferYCbCrMatrix_SMPTE_240M_1995;
            break;
        case AVCOL_SPC_BT2020_NCL:
            extensions.yCbCrMatrix = cv::kImageBufferYCbCrMatrix_ITU_R_2020;
            break;
        // A matrix that is missing or not listed is treated as BT.709.
        default:
            extensions.yCbCrMatrix = cv::kImageBufferYCbCrMatrix_ITU_R_709_2;
            break;
        }
        // Cleared here and set again below only for HLG or PQ, and only with the BT.2020 matrix
        // and HDR output switched on.
        mHdr = false;
        if (displayP3 > 0) {
            if (primaries == AVCOL_PRI_SMPTE432) extensions.colorPrimaries = cv::kImageBufferColorPrimaries_P3_D65;
            if (transfer == AVCOL_TRC_BT709) extensions.transferFunction = cv::kImageBufferTransferFunction_ITU_R_709_2;
        }
        extensions.fullRangeVideo = 0;
        if (matrix == AVCOL_SPC_BT2020_NCL && hdrOutput >= 1) {
            if (primaries == AVCOL_PRI_BT2020) extensions.colorPrimaries = cv::kImageBufferColorPrimaries_ITU_R_2020;
            if (transfer == AVCOL_TRC_ARIB_STD_B67) {
                extensions.transferFunction = cv::kImageBufferTransferFunction_ITU_R_2100_HLG;
                if (parentInt(kKeyLayeredHevc, 0) >= 1) {
                    VTB_INFO("enable find hdr ambient data");
                    uint8_t* ambient = nullptr;
                    int ambientSize = 0;
                    // The H.264 search always returns false, so ambient data is only ever attached
                    // to HEVC streams.
                    const bool found = h264 ? utils::find_ambient_h264_hdr(data, size, &ambient, &ambientSize)
                                            : utils::find_ambient_h265_hdr(data, size, &ambient, &ambientSize);
                    if (found && ambient && ambientSize > 0) {
                        VTB_INFO("find hdr ambient data");
                        extensions.ambientViewingEnvironment.assign(ambient, ambient + ambientSize);
                    }
                    // The bytes were copied into the extensions, so the array can go; after a miss
                    // the pointer is still null, which delete[] accepts.
                    delete[] ambient;
                }
                mHdr = true;
            } else if (transfer == AVCOL_TRC_SMPTE2084) {
                extensions.transferFunction = cv::kImageBufferTransferFunction_SMPTE_ST_2084_PQ;
                mHdr = true;
            }
        } else if (displayP3 >= 1 && hdrOutput >= 1 && primaries == AVCOL_PRI_SMPTE432) {
            extensions.colorPrimaries = cv::kImageBufferColorPrimaries_P3_D65;
        }
        status = vt::CMVideoFormatDescriptionCreate(h264 ? vt::kCMVideoCodecType_H264 : vt::kCMVideoCodecType_HEVC,
                                                    std::max(width, 0), std::max(height, 0), &extensions,
                                                    &mFormatDescription);
    }
    if (status != vt::noErr) {
        VTB_ERROR("VT: reset decoder session failed status=%d", status);
        return -1;
    }
    return 0;
}

void VtbCodec::updatePixelFormat(const uint8_t* sps, int size, int& width, int& height) {
    mPixelFormat = mParameter ? mParameter->getIntValue(kParamPixelFormat, -1) : -1;
    if (mPixelFormat == kPixelYuv420p10) mOutputPixelFormat = 10;
    // A positive format from the parameter is kept. Both -1 and 0 go on and are worked out from
    // the SPS, although 0 is also the id of 4:2:0.
    if (mPixelFormat > 0 || !sps) return;
    if (width <= 0 || height <= 0) {
        int w = 0;
        int h = 0;
        if (utils::parse_pexa_vc1_sps(sps, size, &w, &h)) {
            // Each dimension is replaced on its own, so a known one is kept.
            if (width <= 0) width = w;
            if (height <= 0) height = h;
        }
    }
    utils::pexa_vc1_sps_info info{};
    if (!utils::parser_pexa_vc1_sps_info(sps, size, &info)) return;
    // Two extra bits with 4:2:0 chroma mean the ten-bit format, which lets openSession choose a
    // ten-bit output. A combination not listed leaves mPixelFormat alone, but the depth is still
    // stored below, for example 8 + 2 = 10.
    if (info.bit_depth_minus8 == 2 && info.chroma_format_idc == 1) {
        mPixelFormat = kPixelYuv420p10;
    } else if (info.bit_depth_minus8 == 0 && info.chroma_format_idc == 1) {
        mPixelFormat = kPixelYuv420p;
    } else if (info.bit_depth_minus8 == 0 && info.chroma_format_idc == 3) {
        mPixelFormat = kPixelYuv444p;
    }
    mOutputPixelFormat = 8 + info.bit_depth_minus8;
}

int VtbCodec::calcStackSize(int ref) const {
    int reduce = configInt(kCfgStackReduce, 0);
    // The reduction is dropped for pictures whose longer side is below the threshold. When none of
    // the three keys is set, 0 < 0 is false and it stays.
    if (std::max(parentInt(kKeyGeometryWidth, 0), parentInt(kKeyGeometryHeight, 0)) < parentInt(kKeyReduceThreshold, 0)) {
        reduce = 0;
    }
    // Two buffers per reference frame less the reduction, but at least two more than the
    // references. With ref 4 and no reduction that is max(6, 8) = 8, with a reduction of 3 it is
    // max(6, 5) = 6. The result is then held between 4 and 12: ref 1 gives 3 and ends as 4, ref 10
    // gives 20 and ends as 12.
    int size = std::max(ref + 2, 2 * ref - reduce);
    if (size < 5) size = 4;
    if (size > 12) size = 12;
    VTB_INFO("ref:%d, reduce:%d, stack:%d", ref, reduce, size);
    return size;
}

void VtbCodec::updateStackSize(int n) {
    const int capacity = mFrameStack.maximum();
    const int free = mFrameStack.count();
    const int have = std::max(capacity, free);
    // The stack only grows. Going from 5 to 8 adds three buffers, and a smaller n changes nothing,
    // so calling this again with the same size does no work.
    if (n <= have) return;
    mFrameStack.setMaximum(n);
    for (int i = have; i < n; ++i) {
        AVBuffer* buffer = new VtbFrameBuffer();
        // A buffer the stack refuses still belongs to this method and is deleted.
        if (mFrameStack.push_l(buffer, false) != 0) delete buffer;
    }
}

// --------------------------------------------------------------- closing

void VtbCodec::closeSession() {
    if (mSession) {
        // A callback waiting for a free frame buffer gives up.
        mFrameStack.notify(true);
        // Comes after the notify above: a callback stuck waiting for a buffer would otherwise keep
        // this call from returning. Once it returns, no callback is left that could use this
        // object, and the session can be released.
        vt::VTDecompressionSessionWaitForAsynchronousFrames(mSession);
        if (mInvalidateOnClose) vt::VTDecompressionSessionInvalidate(mSession);
        vt::VTDecompressionSessionRelease(mSession);
        mSession = nullptr;
    }
    vt::CMFormatDescriptionRelease(mFormatDescription);
    mFormatDescription = nullptr;
    mMatrix.store(0);
    mPrimaries.store(0);
    mTransfer.store(0);
    VTB_INFO("close session");
}

void VtbCodec::close() {
    VTB_INFO("close");
    if (getState() == utils::AVState::kClosed) return;
    AVSource::close();
    // Must come before the clears below, since callbacks may still be running until the session is
    // closed.
    closeSession();
    mSessionState.store(kNeedsOpen);
    mFrameStack.clear();
    mOutputQueue.clear();
    mRefPackets.clear();
}

int VtbCodec::start() {
    VTB_INFO("start");
    const int result = AVCodecer::start();
    // Opens again what stop closed, so the codecer can be started after a stop.
    mFrameStack.open();
    mOutputQueue.open();
    mRefPackets.open();
    return result;
}

void VtbCodec::stop() {
    if (getState() == utils::AVState::kStopped) return;
    // The state changes before anyone is woken, so that a woken thread, such as the retry wait in
    // openSession, finds the codecer stopped and leaves.
    AVCodecer::stop();
    {
        // Notifying under the lock means a thread that has just checked its condition is already
        // waiting and can't miss the wakeup.
        std::lock_guard<std::mutex> lock(mSlotMutex);
        mSlotCond.notify_all();
    }
    mFrameStack.close();
    mOutputQueue.close();
    mRefPackets.close();
    mSleeper.wakeup();
}

int VtbCodec::recycle(AVBuffer* buffer) {
    if (!buffer) return -1;
    if (buffer->bufType() == kBufferVideo) {
        // The picture is let go before the buffer returns to the free stack, so an idle buffer
        // does not hold on to a decoded image. Buffers of other types are not pooled and are
        // deleted below.
        buffer->setRefData(nullptr, 0);
        mFrameStack.push_l(buffer, true);
        return 0;
    }
    delete buffer;
    return 0;
}

// Called with mMaxRefFrames or the value just stored in it, so the freeze size follows the SPS.
void VtbCodec::setFreeze(int n) { mOutputQueue.setFreezeSize(n); }

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
