// The hardware codecer's decoding: packets into the session, pictures out of
// its callback, presentation order, flushing and the end-of-input drain.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
#include <libavutil/pixfmt.h>
}

#include "core/utils/AVLogger.h"
#include "core/zvm/AVParameter.h"
#include "player/codec/NALConvert.h"
#include "player/codec/NALParser.h"
#include "player/codec/VtbCodec.h"
#include "player/codec/VtbCodecParameter.h"
#include "player/codec/VtbFrameBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace cv = zvplatform::corevideo;
namespace vt = zvplatform::videotoolbox;

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "VtbCodecDecode.cpp";

// Keys for the integer, 64-bit and pointer values read from or written to packets, frames, the
// parameter buffer and the parent. A number must keep its meaning on both sides, because the key
// is the sole link between writer and reader.
enum : int {
    kKeyStreamIndex = 3,
    kKeyCodecId = 5,
    kKeyWidth = 15,
    kKeyHeight = 16,
    kKeyPixelFormat = 34,
    kKeyPts = 67,
    kKeyFlags = 75,
    kKeyPosition = 77,
    kKeyPacket = 79,
    kKeySerial = 96,
    kKeyMatrix = 205,
    kKeyPrimaries = 206,
    kKeyTransfer = 207,
    kKeyFormatChange = 284,
    kKeyDropOne = 964,
    kKeyDropTwo = 965,
    kKeyLateness = 537,
    kKeyLatenessLimit = 1137,
    kKeySkipEvery = 1138,
    kKeyLateResult = 608,
    kKeyError = 945,
    kKeyErrorStatus = 946,
    kKeyInBandHevcReorder = 42123,
};

// Details stored in the parent under kKeyError, apart from the value a method returns.
// kErrorDecodeCall and kErrorCallbackStatus come with the session's own status under
// kKeyErrorStatus.
enum : int {
    kErrorLatched = 1000,
    kErrorStopped = 1001,
    kErrorRaslSkipped = 1002,
    kErrorNoSample = 1003,
    kErrorDecodeCall = 1004,
    kErrorUnknownSlot = 1005,
    kErrorCallbackStatus = 1006,
};

constexpr int kPacketFailed = 6;
constexpr int kSoftware = 104;
constexpr int kAgain = 4;
constexpr int kCodecStopped = -1;
// Marks the copies kept by writeRefPkt. They are decoded again only to rebuild the reference
// pictures of a new session, so receive and sendUndecoded deliver nothing for them.
constexpr int kAccurateSerial = -2;
constexpr int kMaxMalfunctions = 4;
// writeFrame still grows the window when it stands at this value, so growth by late pictures ends
// at 10.
constexpr int kMaxRefFramesLimit = 9;
// Means that no frame has gone out since the last flush, which switches off the late-picture test
// in writeFrame. It is a different marker from kNoPts, which stands for a packet without a
// timestamp.
constexpr int64_t kNoOutputPts = -2147483648LL;
constexpr int64_t kNoPts = INT64_MIN;

// The default passes through an unsigned parameter and is cast back, so a buffer without a
// timestamp yields exactly kNoPts.
int64_t ptsOf(const AVBuffer* buffer) {
    return static_cast<int64_t>(buffer->getInt64Value(kKeyPts, static_cast<unsigned long long>(kNoPts)));
}

// Owned array from the bitstream helpers.
struct Bytes {
    uint8_t* p = nullptr;
    int size = 0;
    ~Bytes() { delete[] p; }
};

// The first run of parameter-set units in a packet (types 32-34 for HEVC,
// 7-8 for H.264), with their start codes or length fields.
bool findExtraDataInfo(const uint8_t* data, int size, bool hevc, bool annexB, int* offset, int* length) {
    // HEVC keeps the unit type in bits 1 to 6 of the first header byte, H.264 in the low five
    // bits. So 0x40 gives 32 for HEVC and 0x67 gives 7 for H.264, and both count as parameter
    // sets.
    auto isSet = [hevc](uint8_t header) {
        const int type = hevc ? (header >> 1) & 0x3f : header & 0x1f;
        return hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
    };
    int begin = -1;
    int end = -1;
    if (annexB) {
        int codeLen = 0;
        // The position returned is that of the header byte after the start code, with the code's
        // length beside it. For 00 00 00 01 67 it is 4 with length 4, so begin becomes 0 and the
        // start code stays in the run.
        int pos = utils::findNextStartCodeInAnnexbStream(data, size, 0, &codeLen);
        while (pos >= 0 && pos < size) {
            int nextLen = 0;
            const int next = utils::findNextStartCodeInAnnexbStream(data, size, pos, &nextLen);
            // A unit ends where the next start code begins. With the next header at 30 behind a
            // four-byte code it ends at 26; the last unit runs to the end of the data.
            const int unitEnd = next < 0 ? size : next - nextLen;
            if (isSet(data[pos])) {
                if (begin < 0) begin = pos - codeLen;
                end = unitEnd;
            } else if (begin >= 0) {
                // Only one contiguous run is wanted. Going on would stretch the range over picture
                // data if more sets came later in the packet.
                break;
            }
            pos = next;
            codeLen = nextLen;
        }
    } else {
        int pos = 0;
        // Four length bytes and at least one header byte must remain, or data[pos + 4] would read
        // past the end.
        while (pos + 4 < size) {
            const uint32_t unit = (static_cast<uint32_t>(data[pos]) << 24) | (static_cast<uint32_t>(data[pos + 1]) << 16) |
                                  (static_cast<uint32_t>(data[pos + 2]) << 8) | data[pos + 3];
            // A zero length would not move on to a real unit, and one larger than the rest would
            // run past the packet. With 20 bytes at position 0, a length of 16 fits and 17 stops
            // the walk. Sets found before that point still count.
            if (unit == 0 || unit > static_cast<uint32_t>(size - pos - 4)) break;
            if (isSet(data[pos + 4])) {
                if (begin < 0) begin = pos;
                end = pos + 4 + static_cast<int>(unit);
            } else if (begin >= 0) {
                break;
            }
            pos += 4 + static_cast<int>(unit);
        }
    }
    // Without a parameter set the two outputs stay untouched, so callers must test the result
    // first.
    if (begin < 0 || end <= begin) return false;
    *offset = begin;
    *length = end - begin;
    return true;
}

} // namespace

// These macros use `this` and therefore work only inside non-static member functions.
#define VTB_INFO(...) av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
#define VTB_WARN(...) av_logger_cprintf(AV_LOG_LEVEL_WARN, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
#define VTB_ERROR(...) av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// ------------------------------------------------------------------ write

int VtbCodec::write(AVBuffer* buffer) {
    // A null buffer means end of input. The wait comes first, so that the last callbacks have
    // sorted their frames into the queue before pull mode lets read hand out the remainder.
    if (!buffer) {
        if (mSession) vt::VTDecompressionSessionWaitForAsynchronousFrames(mSession);
        setFreeze(0);
        mPullMode.store(1);
        return 0;
    }
    if (buffer->bufType() != kBufferPacket) return checkBuffer(buffer);
    if (!buffer->getData() || buffer->getSize() == 0) {
        // The reorder window lets its frames go, then the packet is a control.
        mOutputQueue.lock();
        while (AVBuffer* frame = mOutputQueue.takeHead_r()) output_r(frame);
        mOutputQueue.unlock();
        return checkBuffer(buffer);
    }

    // Frames of the old stream leave before the session is replaced. checkParameterChange has
    // already swapped the parameters and asked for a new session by now, while the old session is
    // still there for flushBuffer to wait on.
    if (checkParameterChange(buffer)) flushBuffer(true);

    // A new session has no reference pictures. The first timestamp and the RASL window start
    // afresh, then the packets kept since the last key frame are replayed to bring it up to the
    // current packet.
    if (mSessionState.load() == kNeedsOpen) {
        mRaslOpen.store(true);
        mFirstPts.store(kNoPts);
        if (openSession() != 0) return kSoftware;
        if (decodeKeptPackets() != 0) return kSoftware;
        VTB_INFO("decode refpkt");
    }
    // Kept after the replay, so the current packet is not decoded twice, and before its own
    // decode, so that it belongs to the next replay if this decode costs the session.
    writeRefPkt(buffer);
    return decode(buffer);
}

// Returns true only once mParameter has been replaced and the session marked kNeedsOpen. New
// extradata attached to the packet is looked at first, then an SPS inside the packet itself.
bool VtbCodec::checkParameterChange(AVBuffer* packet) {
    if (!mParameter) return false;
    const int codecId = mParameter->getIntValue(kKeyCodecId, -1);
    const bool hevc = codecId == AV_CODEC_ID_HEVC;
    const auto* data = packet->getData();
    const int size = static_cast<int>(std::min<unsigned long>(packet->getSize(), INT_MAX));
    int width = 0;
    int height = 0;
    bool changed = false;
    const uint8_t* sideData = nullptr;
    size_t sideSize = 0;

    if (auto* carried = reinterpret_cast<AVPacket*>(packet->getPtrValue(kKeyPacket))) {
        sideData = av_packet_get_side_data(carried, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    }
    if (sideData && sideSize > 0 && sideSize <= static_cast<size_t>(INT_MAX) &&
        !checkParameter(mParameter, const_cast<uint8_t*>(sideData), static_cast<int>(sideSize))) {
        // The stream index sits above bit 16 and the field below it: stream 2 asks for key 131089
        // for the width. If the size is unknown it stays 0, and the parameter buffer then takes it
        // from the parameter sets.
        const int index = packet->getIntValue(kKeyStreamIndex, 0) & 0xf;
        width = getIntValue((index << 16) | 17, 0);
        height = getIntValue((index << 16) | 18, 0);
        changed = true;
    } else if (mInBandSpsCheck && data && size > 0) {
        // Side data that brought no change must not be used below. Clearing the pointer makes the
        // new parameters come from the packet's own sets.
        sideData = nullptr;
        int offset = -1;
        int spsSize = 0;
        utils::findSpsInfo(data, size, hevc, &offset, &spsSize, mAnnexB);
        if (offset >= 0 && spsSize > 0 && offset + spsSize <= size) {
            if (!hevc) {
                utils::get_resolution_from_h264_sps(data + offset, spsSize, &width, &height);
            } else {
                utils::pexa_vc1_sps_info info{};
                const bool parsed = configInt(kKeyInBandHevcReorder, 0) > 0
                                        ? utils::parser_pexa_vc1_sps_info2(data + offset, spsSize, &info)
                                        : utils::parser_pexa_vc1_sps_info(data + offset, spsSize, &info);
                if (parsed) {
                    utils::get_encoded_video_pic_size(&info, &width, &height);
                    // The stream's own reorder depth replaces the current window if it lies
                    // between 1 and 4, even when the picture size is unchanged. Both the stored
                    // value and the queue's freeze size are set, since flushBuffer restores the
                    // second from the first.
                    if (info.sps_max_num_reorder_pics >= 1 && info.sps_max_num_reorder_pics <= 4) {
                        VTB_INFO("update vtb mMaxRefFrames %d --> %d", mMaxRefFrames.load(),
                                 info.sps_max_num_reorder_pics);
                        mMaxRefFrames.store(info.sps_max_num_reorder_pics);
                        setFreeze(info.sps_max_num_reorder_pics);
                    }
                }
            }
            // An SPS inside the packet counts as a change only if it gives a usable size other
            // than the current one, such as 1280x720 after 1920x1080. Repeated sets of the same
            // size keep the session.
            changed = width > 0 && height > 0 &&
                      (width != mParameter->getIntValue(kKeyWidth, -1) ||
                       height != mParameter->getIntValue(kKeyHeight, -1));
        }
    }
    if (!changed) return false;

    // Values the packet does not carry are taken over from the current parameters, so a mere size
    // change keeps the colour description.
    auto* fresh = new VtbCodecParameter(
        codecId, width, height, packet->getIntValue(kKeyPixelFormat, mParameter->getIntValue(kKeyPixelFormat, -1)),
        packet->getIntValue(kKeyMatrix, mParameter->getIntValue(kKeyMatrix, -1)),
        packet->getIntValue(kKeyPrimaries, mParameter->getIntValue(kKeyPrimaries, -1)),
        packet->getIntValue(kKeyTransfer, mParameter->getIntValue(kKeyTransfer, -1)));
    if (sideData) {
        fresh->fill(sideData, static_cast<int>(sideSize), 0);
    } else {
        int offset = 0;
        // Annex B sets are passed on with their start codes, while length-prefixed ones are first
        // turned into a configuration record. If that conversion fails, fill is not called and
        // isValid decides on an unfilled buffer.
        int length = 0;
        if (data && findExtraDataInfo(data, size, hevc, mAnnexB, &offset, &length)) {
            Bytes record;
            if (mAnnexB) {
                fresh->fill(data + offset, length, 0);
            } else if (utils::convertExtradataToAvcc(data + offset, length, &record.p, &record.size, !hevc) == 0) {
                fresh->fill(record.p, record.size, 0);
            }
        }
    }
    const bool taken = fresh->isValid();
    // The kept packets were coded against the earlier parameter sets and are of no use for a
    // replay with new ones.
    mRefPackets.clear();
    if (!taken) {
        delete fresh;
        return false;
    }
    VTB_INFO("parameter change: %dx%d", width, height);
    // The member is switched before the old buffer is given back, so mParameter does not point at
    // a released buffer in between.
    AVBuffer* replaced = mParameter;
    mParameter = fresh;
    replaced->giveBack();
    mSessionState.store(kNeedsOpen);
    return true;
}

// Replays the kept packets from the head of the list. The first non-zero result ends the replay,
// and write then answers kSoftware.
int VtbCodec::decodeKeptPackets() {
    std::vector<AVBuffer*> kept;
    // The list is copied under its lock and decoded without it, because decode can block while it
    // waits for a free slot.
    mRefPackets.lock();
    for (auto* node = mRefPackets.headNode(); node != nullptr; node = node->next) kept.push_back(node->item);
    mRefPackets.unlock();
    // Only this thread changes the kept packets: they stay valid meanwhile.
    for (AVBuffer* packet : kept) {
        if (decode(packet) != 0) return -1;
    }
    return 0;
}

void VtbCodec::writeRefPkt(AVBuffer* packet) {
    // A key packet starts a new run; nothing before it is needed to decode what follows.
    if (packet->getIntValue(kKeyFlags, 0) & AV_PKT_FLAG_KEY) mRefPackets.clear();
    if (mRefPackets.count() >= mRefPackets.maximum()) {
        // Too long a run to replay from its key frame: none is kept.
        mRefPackets.clear();
        return;
    }
    AVBuffer* copy = packet->clone();
    if (!copy) return;
    // Only the copy gets the special serial. The caller's packet keeps its own, so its picture
    // comes out once and replays of the copy stay hidden.
    copy->setIntValue(kKeySerial, kAccurateSerial);
    mRefPackets.enqueue_l(copy);
}

// ----------------------------------------------------------------- decode

FrameInfo* VtbCodec::takeSlot(AVBuffer* packet) {
    // Hands out one of a fixed set of slots, which travels through the session as the frame's
    // reference. When each is busy the caller blocks, which limits how many packets are in flight.
    std::unique_lock<std::mutex> lock(mSlotMutex);
    for (;;) {
        for (FrameInfo& slot : mSlots) {
            if (!slot.busy) {
                slot.copyBufferToFrame(packet);
                slot.busy = true;
                return &slot;
            }
        }
        // Tested only after a full scan and again after each wake-up. A stop must therefore change
        // the state and also notify mSlotCond, or a waiting thread would not see it.
        if (getState() != utils::AVState::kStarted) return nullptr;
        mSlotCond.wait(lock);
    }
}

// Must be the last use of the slot by its holder: from here on takeSlot may overwrite it with
// another packet.
void VtbCodec::freeSlot(FrameInfo* slot) {
    {
        std::lock_guard<std::mutex> lock(mSlotMutex);
        slot->busy = false;
    }
    mSlotCond.notify_all();
}

// Submits one packet. A 0 means that it was submitted, skipped on purpose or passed on without a
// picture; the picture itself arrives later through receive.
int VtbCodec::decode(AVBuffer* packet) {
    const int64_t pts = ptsOf(packet);
    // The first packet after a session opens sets the reference time. With a first timestamp of
    // 1000, a packet at 960 leaves the RASL window open and one at 1040 closes it.
    if (mSkipRasl) {
        const int64_t first = mFirstPts.load();
        if (first == kNoPts) {
            mFirstPts.store(pts);
        } else if (static_cast<uint64_t>(pts) > static_cast<uint64_t>(first)) {
            mRaslOpen.store(false);
        }
    }
    // The callback has no caller to return an error to, so it latches the error and the next
    // packet reports it here.
    if (mErrorLatched.load()) {
        setParentInt(kKeyError, kErrorLatched);
        return kSoftware;
    }
    FrameInfo* slot = takeSlot(packet);
    if (!slot) {
        setParentInt(kKeyError, kErrorStopped);
        return kCodecStopped;
    }
    // Earlier failures can leave the session waiting to be reopened. The packet then goes on as a
    // frame without picture data, which keeps its place in the output order.
    if (mSessionState.load() != kOpen) {
        freeSlot(slot);
        return sendUndecoded(packet);
    }

    const uint8_t* data = packet->getData();
    int size = static_cast<int>(std::min<unsigned long>(packet->getSize(), INT_MAX));
    Bytes converted;
    bool converting = false;
    // The session takes units with length fields, so start codes are replaced. If the conversion
    // fails, mAnnexB is cleared, and this packet and later ones are passed on as they are.
    if (mAnnexB && data && size > 0) {
        if (utils::convertAnnexbPacketToAvcc(data, size, &converted.p, &converted.size) == 0) {
            data = converted.p;
            size = converted.size;
            converting = true;
        } else {
            mAnnexB = false;
        }
    }
    const int codecId = mParameter ? mParameter->getIntValue(kKeyCodecId, -1) : -1;
    if (!converting) {
        // RASL pictures (types 8 and 9) refer to pictures before the random access point, which a
        // newly opened session has not decoded. Five bytes are the length field plus the first
        // header byte.
        if (mSkipRasl && codecId == AV_CODEC_ID_HEVC && data && size >= 5 && mRaslOpen.load()) {
            const int type = utils::parse_nal_units_type(data, true, false);
            if (type == 8 || type == 9) {
                freeSlot(slot);
                setParentInt(kKeyError, kErrorRaslSkipped);
                return 0;
            }
        }
        // Skipping returns 0 like a normal submission, and no frame is queued for the packet.
        if (shouldSkip(*slot, data, size)) {
            freeSlot(slot);
            return 0;
        }
    }

    vt::CMBlockBufferRef block = nullptr;
    vt::CMSampleBufferRef sample = nullptr;
    // Each step runs only if the one before succeeded, so this one exit also covers a block that
    // was created when the sample was not.
    if (!data || size <= 0 ||
        vt::CMBlockBufferCreateWithMemoryBlock(data, static_cast<size_t>(size), &block) != vt::noErr ||
        vt::CMSampleBufferCreate(block, true, mFormatDescription, 1, &sample) != vt::noErr) {
        vt::CMBlockBufferRelease(block);
        freeSlot(slot);
        setParentInt(kKeyError, kErrorNoSample);
        return kSoftware;
    }
    vt::CMBlockBufferRelease(block);

    uint32_t flags = mDecodeFlags;
    // Asks the session not to output replayed packets. Without mHidePreroll they come back as
    // pictures and receive drops them by their serial.
    if (slot->serial == kAccurateSerial && mHidePreroll) flags |= vt::kVTDecodeFrame_DoNotOutputFrame;
    // Packets are counted until the first frame goes out. The first packet submitted after that
    // leaves its position value, once.
    if (!mOutputStarted.load()) {
        mPacketCount.fetch_add(1, std::memory_order_relaxed);
    } else if (!mFirstPositionTaken) {
        mFirstPositionTaken = true;
        mFirstPacketValue.store(static_cast<int64_t>(packet->getInt64Value(kKeyPosition, 0)),
                                std::memory_order_relaxed);
    }
    // Copied now because the slot no longer belongs to this method after the call: it is freed
    // below on failure, and by the callback otherwise.
    const int serial = slot->serial;
    const vt::OSStatus status = vt::VTDecompressionSessionDecodeFrame(mSession, sample, flags, slot, nullptr);
    vt::CMSampleBufferRelease(sample);
    if (status == vt::noErr) {
        // Only malfunctions in a row count, so a packet that is accepted starts the count again.
        mMalfunctionCount = 0;
        return 0;
    }

    setParentInt(kKeyError, kErrorDecodeCall);
    setParentInt(kKeyErrorStatus, status);
    freeSlot(slot);
    VTB_ERROR("decode frame failed status=%d", status);
    if (status == vt::kVTVideoDecoderMalfunctionErr) {
        if (!mTolerateMalfunction) {
            mSessionState.store(kNeedsOpen);
            return kPacketFailed;
        }
        // The test comes before the increment: counts 0 to 4 pass and become 1 to 5, so five
        // malfunctions in a row are tolerated and the sixth gives up with kSoftware.
        if (mMalfunctionCount > kMaxMalfunctions) {
            setParentInt(kKeyError, kErrorLatched);
            return kSoftware;
        }
        ++mMalfunctionCount;
        mSessionState.store(kNeedsOpen);
        // A replayed packet must report failure, since sendUndecoded would return 0 for it and the
        // replay would carry on with a reference missing. A live packet goes on without a picture
        // instead.
        return serial == kAccurateSerial ? kPacketFailed : sendUndecoded(packet);
    }
    mSessionState.store(kNeedsOpen);
    if (status == vt::kVTInvalidSessionErr) {
        return serial == kAccurateSerial ? kPacketFailed : sendUndecoded(packet);
    }
    return kPacketFailed;
}

// Decides in two stages: whether the packet is droppable by its unit type, then whether the
// counters or the current lateness let it be dropped.
bool VtbCodec::shouldSkip(const FrameInfo& slot, const uint8_t* data, int size) {
    int want1 = 0;
    int want2 = 0;
    // The parent's values are read per packet, so they can change during playback. The second
    // option is looked at only when the first is not enabled.
    if (mDrop1 == 1) {
        want1 = parentInt(kKeyDropOne, 0);
    } else if (mDrop2 == 1) {
        want2 = parentInt(kKeyDropTwo, 0);
    }
    const bool examine =
        want1 == 1 || want2 == 1 || mSkipLevel > 0 || (mSkipHiddenPackets && slot.serial == kAccurateSerial);
    if (!examine) return false;

    const int codecId = mParameter ? mParameter->getIntValue(kKeyCodecId, -1) : -1;
    int rc = 0;
    if (codecId == AV_CODEC_ID_HEVC && mSkipLevel > 0 && data && size > 0) {
        rc = utils::checkSkipForHVCC(data, size);
        if (rc == -1 && size >= 6 && mLogSkips > 0) {
            VTB_INFO("DROP frame checkSkipForHVCC data:%0x, %0x, %0x, %0x, %0x", data[0], data[1], data[2], data[3],
                     data[4]);
        }
    }
    if (!data || size < 5 || (codecId != AV_CODEC_ID_H264 && codecId != AV_CODEC_ID_HEVC)) return false;

    bool candidate;
    // With a skip level set, only the HEVC check decides. For H.264 rc is still 0, so no H.264
    // packet is a candidate in that mode.
    if (mSkipLevel > 0) {
        candidate = rc > 0;
    } else if (codecId == AV_CODEC_ID_H264) {
        const uint8_t header = data[4];
        const int type = header & 0x1f;
        // A zero nal_ref_idc means that no other picture refers to this one: header 0x01
        // qualifies, 0x41 does not. SEI (6) and access unit delimiters (9) also carry zero but say
        // nothing about the picture behind them.
        candidate = (header & 0x60) == 0 && type != 6 && type != 9;
    } else {
        // Sub-layer non-reference pictures: the even types up to 12, and 13.
        const int type = (data[4] >> 1) & 0x3f;
        candidate = (type <= 12 && type % 2 == 0) || type == 13;
    }
    if (!candidate) return false;

    // With mFramesDrop at 2 and no skip level, two candidates are dropped, the third is decoded
    // and the count starts again. At 0 each candidate is dropped.
    if (mFramesDrop > 0) {
        if (mSkipCount < mFramesDrop) {
            ++mSkipCount;
        } else {
            mSkipCount = 0;
            if (mSkipLevel <= 0) return false;
        }
    }
    if (mSkipLevel <= 0) return true;

    const int limit = parentInt(kKeyLatenessLimit, 0);
    const int every = parentInt(kKeySkipEvery, -1);
    // Under a skip level, candidates go only while lateness exceeds the limit. With an interval of
    // 3, three late candidates are decoded and the fourth is dropped; 0 drops each late one, and
    // the default of -1 drops none.
    if (parentInt(kKeyLateness, 0) > limit && every >= 0) {
        if (mFrameSkipCount >= every) {
            mFrameSkipCount = 0;
            return true;
        }
        ++mFrameSkipCount;
    }
    return false;
}

int VtbCodec::sendUndecoded(AVBuffer* packet) {
    // A replayed packet must not put a second frame with the same timestamp into the output.
    if (packet->getIntValue(kKeySerial, 0) == kAccurateSerial) return 0;
    AVBuffer* frame = mFrameStack.pop_l(utils::kAVListWaitItem);
    if (!frame) return kCodecStopped;
    frame->cloneFrom(packet);
    frame->setIntValue(kKeyPixelFormat, frameFormatCode());
    // The size last sent out is reused, so that output_r does not announce a format change for a
    // frame without a picture.
    frame->setIntValue(kKeyWidth, mWidth.load());
    frame->setIntValue(kKeyHeight, mHeight.load());
    frame->setIntValue(kKeyFlags, packet->getIntValue(kKeyFlags, 0));
    // Null data is how writeFrame recognises a frame without a picture, which it exempts from the
    // late test.
    frame->setRefData(nullptr, 0);
    writeFrame(frame);
    return 0;
}

// --------------------------------------------------------------- callback

void VtbCodec::didDecompress(void* decompressionOutputRefCon, void* sourceFrameRefCon, vt::OSStatus status,
                             uint32_t infoFlags, cv::PixelBuffer* imageBuffer, vt::CMTime, vt::CMTime) {
    // The first reference is the codec, the second the slot that decode passed along with the
    // sample.
    auto* codec = static_cast<VtbCodec*>(decompressionOutputRefCon);
    if (codec) codec->receive(static_cast<FrameInfo*>(sourceFrameRefCon), status, infoFlags, imageBuffer, nullptr);
}

void VtbCodec::latchError() { mErrorLatched.store(true); }

bool VtbCodec::badDataIgnorable(const FrameInfo& slot) const {
    // The transfer learned from decoded pictures wins; until one is known, the value from the
    // parameters stands in. PQ and HLG both count as HDR.
    int transfer = mTransfer.load();
    if (transfer <= 0) transfer = mParameterTransfer.load();
    const bool hdr = mHdrSession.load() || transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
    const bool eligible =
        (hdr && mIgnoreBadDataOnHdr) || (mIgnoreBadData && mBadDataOptionAllows) || mIgnoreAllBadData != 0;
    if (!eligible) return false;
    const int64_t first = mFirstPts.load();
    // Bad data is tolerated only around a start: for replayed packets, before a first timestamp is
    // known, or for pictures that precede it while RASL skipping is on.
    return slot.serial == kAccurateSerial || first == kNoPts || (mSkipRasl && slot.pts < first);
}

// Takes the session's result for one slot. Each path with a valid slot frees it exactly once; a
// missed one would in time leave takeSlot waiting for good.
int VtbCodec::receive(FrameInfo* slot, vt::OSStatus status, uint32_t infoFlags, cv::PixelBuffer* image,
                      cv::PixelBuffer* secondImage) {
    // The pointer is compared with the slot array before it is read. A foreign pointer has no slot
    // to free, so the error is latched straight away.
    if (slot < &mSlots[0] || slot >= &mSlots[kSlotCount]) {
        VTB_ERROR("vtbcodec frameinfo pointer is invalid!");
        latchError();
        setParentInt(kKeyError, kErrorUnknownSlot);
        return -1;
    }
    // Working on a copy taken under the lock lets the error paths free the slot before they go on.
    FrameInfo info;
    {
        std::lock_guard<std::mutex> lock(mSlotMutex);
        info = *slot;
    }
    if (status == vt::kVTVideoDecoderNotAvailableNowErr || status == vt::kVTVideoDecoderMalfunctionErr ||
        status == vt::kVTVideoDecoderUnsupportedDataFormatErr || status == vt::kVTVideoDecoderBadDataErr) {
        VTB_ERROR("vtbcodec status exception:%d", status);
        // Ignored errors free the slot and return without latching, so later packets are still
        // accepted. An error that is not ignored stops decoding at the next packet.
        if (status == vt::kVTVideoDecoderBadDataErr && badDataIgnorable(info)) {
            VTB_WARN("ignore badDataErr");
            freeSlot(slot);
            return kPacketFailed;
        }
        if (status == vt::kVTVideoDecoderMalfunctionErr && mTolerateMalfunction) {
            VTB_WARN("ignore malfunerror");
            freeSlot(slot);
            return kPacketFailed;
        }
        freeSlot(slot);
        latchError();
        setParentInt(kKeyError, kErrorCallbackStatus);
        setParentInt(kKeyErrorStatus, status);
        return -1;
    }

    // Other failure statuses, dropped frames, replayed packets and packets marked for discard end
    // here without a picture, and only the slot is given back.
    if (image && status == vt::noErr && !(infoFlags & vt::kVTDecodeInfo_FrameDropped) &&
        info.serial != kAccurateSerial && getState() == utils::AVState::kStarted &&
        !(info.flags & AV_PKT_FLAG_DISCARD)) {
        AVBuffer* frame = mFrameStack.pop_l(utils::kAVListWaitItem);
        if (frame) {
            info.copyFrameToBuffer(frame);
            frame->setIntValue(kKeyWidth, static_cast<int>(cv::PixelBufferGetWidth(image)));
            frame->setIntValue(kKeyHeight, static_cast<int>(cv::PixelBufferGetHeight(image)));
            // The session's hold on the picture is good only for the duration of the callback,
            // while the frame may wait in the reorder queue much longer. The frame therefore
            // carries a reference of its own.
            cv::PixelBufferRetain(image);
            updateColorSpace(image);
            frame->setIntValue(kKeyFlags, info.flags);
            frame->setRefData(reinterpret_cast<unsigned char*>(image), VtbFrameBuffer::kPictureTag);
            if (secondImage) frame->setPtrValue(1210, reinterpret_cast<long>(cv::PixelBufferRetain(secondImage)));
            frame->setIntValue(kKeyPixelFormat, frameFormatCode());
            writeFrame(frame);
        }
    }
    freeSlot(slot);
    return 0;
}

void VtbCodec::updateColorSpace(cv::PixelBuffer* image) {
    // Learned from the pictures until all three values are known. An attachment that matches no
    // name below leaves its value as it was, and the next picture is tried again.
    if (mTransfer.load() != 0 && mPrimaries.load() != 0 && mMatrix.load() != 0) return;
    auto same = [](const std::string& value, const char* text) { return strcasecmp(value.c_str(), text) == 0; };
    const std::string transfer = cv::PixelBufferGetAttachment(image, cv::kImageBufferTransferFunctionKey);
    if (same(transfer, cv::kImageBufferTransferFunction_ITU_R_709_2)) {
        mTransfer.store(AVCOL_TRC_BT709);
    } else if (same(transfer, cv::kImageBufferTransferFunction_SMPTE_240M_1995)) {
        mTransfer.store(AVCOL_TRC_SMPTE240M);
    } else if (same(transfer, cv::kImageBufferTransferFunction_UseGamma)) {
        mTransfer.store(AVCOL_TRC_GAMMA22);
    } else if (same(transfer, cv::kImageBufferTransferFunction_sRGB)) {
        mTransfer.store(AVCOL_TRC_IEC61966_2_1);
    } else if (same(transfer, cv::kImageBufferTransferFunction_ITU_R_2020)) {
        // BT.2020 uses in effect the same transfer curve as BT.709, so both map to one value.
        mTransfer.store(AVCOL_TRC_BT709);
    } else if (same(transfer, cv::kImageBufferTransferFunction_SMPTE_ST_2084_PQ)) {
        mTransfer.store(AVCOL_TRC_SMPTE2084);
    } else if (same(transfer, cv::kImageBufferTransferFunction_ITU_R_2100_HLG)) {
        mTransfer.store(AVCOL_TRC_ARIB_STD_B67);
    } else if (same(transfer, cv::kImageBufferTransferFunction_Linear)) {
        mTransfer.store(AVCOL_TRC_LINEAR);
    }
    const std::string primaries = cv::PixelBufferGetAttachment(image, cv::kImageBufferColorPrimariesKey);
    if (same(primaries, cv::kImageBufferColorPrimaries_ITU_R_709_2)) {
        mPrimaries.store(AVCOL_PRI_BT709);
    } else if (same(primaries, cv::kImageBufferColorPrimaries_EBU_3213)) {
        mPrimaries.store(AVCOL_PRI_BT470BG);
    } else if (same(primaries, cv::kImageBufferColorPrimaries_SMPTE_C)) {
        mPrimaries.store(AVCOL_PRI_SMPTE170M);
    } else if (same(primaries, cv::kImageBufferColorPrimaries_P22)) {
        mPrimaries.store(AVCOL_PRI_BT470M);
    } else if (same(primaries, cv::kImageBufferColorPrimaries_DCI_P3)) {
        mPrimaries.store(AVCOL_PRI_SMPTE431);
    } else if (same(primaries, cv::kImageBufferColorPrimaries_P3_D65)) {
        mPrimaries.store(AVCOL_PRI_SMPTE432);
    } else if (same(primaries, cv::kImageBufferColorPrimaries_ITU_R_2020)) {
        mPrimaries.store(AVCOL_PRI_BT2020);
    }
    const std::string matrix = cv::PixelBufferGetAttachment(image, cv::kImageBufferYCbCrMatrixKey);
    if (same(matrix, cv::kImageBufferYCbCrMatrix_ITU_R_709_2)) {
        mMatrix.store(AVCOL_SPC_BT709);
    } else if (same(matrix, cv::kImageBufferYCbCrMatrix_ITU_R_601_4)) {
        mMatrix.store(AVCOL_SPC_BT470BG);
    } else if (same(matrix, cv::kImageBufferYCbCrMatrix_SMPTE_240M_1995)) {
        mMatrix.store(AVCOL_SPC_SMPTE240M);
    } else if (same(matrix, cv::kImageBufferYCbCrMatrix_ITU_R_2020)) {
        mMatrix.store(AVCOL_SPC_BT2020_NCL);
    }
}

// -------------------------------------------------------------- ordering

int VtbCodec::writeFrame(AVBuffer* frame) {
    // Frames arrive in decoding order and leave by timestamp. They are inserted sorted, and the
    // head goes out once more frames are held than the freeze size.
    const bool picture = frame->getData() != nullptr;
    const int64_t pts = ptsOf(frame);
    mOutputQueue.lock();
    // The picture belongs before one that is already out, so it is dropped: after 120, a picture
    // at 80 comes too late. The reorder window was too short for this stream and is widened by
    // one, unless the parent sets a result of its own.
    if (picture && mLastOutputPts != kNoOutputPts && pts < mLastOutputPts) {
        const int64_t last = mLastOutputPts;
        mOutputQueue.unlock();
        recycle(frame);
        const int lateResult = parentInt(kKeyLateResult, 0);
        if (lateResult != 0) return lateResult;
        const int ref = mMaxRefFrames.load();
        if (ref <= kMaxRefFramesLimit) {
            VTB_WARN("[DEBUG VTB] mMaxRefFrames(%d) is to small, pts:%lld lastPts:%lld", ref,
                     static_cast<long long>(pts), static_cast<long long>(last));
            mMaxRefFrames.store(ref + 1);
            setFreeze(ref + 1);
            // A wider window holds back more frames, so the frame stock is resized along with it.
            updateStackSize(calcStackSize(ref + 1));
        }
        return 0;
    }
    // The first key frame skips the window, so the first picture need not wait for later ones to
    // fill it.
    if (mDirectFirstKeyFrame && !mOutputStarted.load() && (frame->getIntValue(kKeyFlags, 0) & AV_PKT_FLAG_KEY)) {
        output_r(frame);
        mOutputQueue.unlock();
        return 0;
    }
    mOutputQueue.insertSorted_r(frame);
    for (;;) {
        const int freeze = mOutputQueue.freezeSize();
        // With a freeze size of 2, frames 0 and 80 are held; when 40 arrives the queue holds three
        // and 0 goes out. A freeze size of 0 empties the queue.
        if (freeze > 0 && mOutputQueue.count() <= freeze) break;
        AVBuffer* head = mOutputQueue.takeHead_r();
        if (!head) break;
        output_r(head);
    }
    mOutputQueue.unlock();
    return 0;
}

// Callers hold the output queue's lock, which also guards mLastOutputPts and keeps frames in order
// on their way to the parent.
void VtbCodec::output_r(AVBuffer* frame) {
    mOutputStarted.store(true);
    mLastOutputPts = ptsOf(frame);
    const int width = frame->getIntValue(kKeyWidth, 0);
    const int height = frame->getIntValue(kKeyHeight, 0);
    // The size is compared with that of the previous output, so the frame that brings the new size
    // is the one that carries the change mark.
    if (width != mWidth.load() || height != mHeight.load()) {
        mWidth.store(width);
        mHeight.store(height);
        for (int i = 0; i < 3; ++i) mLineSizes[i].store(width);
        VTB_INFO("width:%d,height:%d", width, height);
        frame->setIntValue(kKeyFormatChange, 3);
    } else {
        frame->setIntValue(kKeyFormatChange, 0);
    }
    frame->setRecycle(this);
    if (AVSource* target = parent()) {
        target->write(frame);
    } else {
        frame->giveBack();
    }
}

// ------------------------------------------------------- read and flush

int VtbCodec::read(AVBuffer*& out, int kind) {
    out = nullptr;
    if (kind == 1) {
        // Frames can be pulled only after write has received the null buffer; before that they are
        // pushed to the parent by output_r. The size and timestamp bookkeeping matches that
        // method.
        if (!mPullMode.load()) return kAgain;
        mOutputQueue.lock();
        AVBuffer* frame = mOutputQueue.takeHead_r();
        if (!frame) {
            mOutputQueue.unlock();
            VTB_INFO("not find frame");
            return kAgain;
        }
        const int width = frame->getIntValue(kKeyWidth, 0);
        const int height = frame->getIntValue(kKeyHeight, 0);
        if (width != mWidth.load() || height != mHeight.load()) {
            mWidth.store(width);
            mHeight.store(height);
            for (int i = 0; i < 3; ++i) mLineSizes[i].store(width);
            frame->setIntValue(kKeyFormatChange, 3);
        } else {
            frame->setIntValue(kKeyFormatChange, 0);
        }
        mLastOutputPts = ptsOf(frame);
        mOutputQueue.unlock();
        frame->setRecycle(this);
        out = frame;
        return 0;
    }
    // Other kinds hand out the kept packets, one per call, until kCodecStopped reports that none
    // is left. A packet leaves the list with the call, so it is then the caller's.
    mOutputQueue.notify(true);
    setFreeze(0);
    AVBuffer* packet = mRefPackets.dequeue_l(utils::kAVListNoWait);
    if (!packet) return kCodecStopped;
    out = packet;
    return 0;
}

void VtbCodec::flush() { flushBuffer(false); }

void VtbCodec::flushBuffer(bool output) {
    // Callbacks still under way would otherwise add old frames to the queue after it has been
    // emptied.
    if (mSession) vt::VTDecompressionSessionWaitForAsynchronousFrames(mSession);
    setFreeze(0);
    mPullMode.store(0);
    std::vector<AVBuffer*> dropped;
    mOutputQueue.lock();
    while (AVBuffer* frame = mOutputQueue.takeHead_r()) {
        if (output) {
            output_r(frame);
        } else {
            // Collected first and recycled after the unlock, so that recycle does not run under
            // the queue's lock.
            dropped.push_back(frame);
        }
    }
    // Must follow the loop, because output_r sets this value again. Left in place, it would make
    // pictures after a jump backwards look late and be dropped.
    mLastOutputPts = kNoOutputPts;
    mOutputQueue.unlock();
    for (AVBuffer* frame : dropped) recycle(frame);
    // Restores the reorder window that was set to 0 above; at 0, frames would go out in decoding
    // order.
    setFreeze(mMaxRefFrames.load());
    mRefPackets.clear();
    if (!mKeepSessionOnFlush) mSessionState.store(kNeedsOpen);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
