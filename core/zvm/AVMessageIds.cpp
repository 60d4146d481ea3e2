/*
 * Maps a player message id to its printed name, to who handles it and to what the base player does
 * with it. The answers come from one constant table: a lookup scans it from the top, and the name
 * lookup goes through the entry lookup. Nothing here is written at run time, so the calls need no
 * lock and no particular order.
 */
#include "core/zvm/AVMessageIds.h"

#include <iterator>

namespace com {
namespace xq {
namespace zvm {

namespace {

using H = AVPlayerMsgHandler;
using R = AVBasePlayerMsgReaction;

// Serves two cases: ids that have a row but no printed name, and ids without a row. The text alone
// can't tell them apart: 20 has a row and 19 has none, yet both print this.
constexpr const char* kNotFound = "not find";

// Cells fill AVPlayerMsgInfo by position, so they must follow its field order. Ids ascend with
// gaps (18, then 20), so an id is not an index here. A row whose handler leaves out the base
// player carries kIgnore in the last column, and a row that includes it names a real reaction;
// keep the two columns in step when adding a row.
const AVPlayerMsgInfo kTable[] = {
    {kMsgIsInputerPrepared, "MsgIsInputerPrepared", H::kBasePlayer, R::kInputStage},
    {kMsgIsFormaterPrepared, "MsgIsFormaterPrepared", H::kBasePlayer, R::kDecoderStage},
    {kMsgIsCodecPrepared, "MsgIsCodecPrepared", H::kBasePlayer, R::kOutputStage},
    {kMsgIsOutPrepared, "MsgIsOutPrepared", H::kNone, R::kIgnore},
    {kMsgIsOutletPrepared, "MsgIsOutletPrepared", H::kNone, R::kIgnore},
    {kMsgIsEnableStream, "MsgIsEnableStream", H::kNone, R::kIgnore},
    {kMsgIsEofStream, "MsgIsEofStream", H::kWrapper, R::kIgnore},
    {kMsgIsRenderStart, "MsgIsRenderStart", H::kWrapper, R::kIgnore},
    {kMsgIsBufferSeekComplete, "MsgIsBufferSeekComplete", H::kBasePlayerAndWrapper, R::kSeekMainClock},
    {kMsgIsRenderSeekComplete, "MsgIsRenderSeekComplete", H::kWrapper, R::kIgnore},
    {kMsgIsVideoSizeChange, "MsgIsVideoSizeChange", H::kWrapper, R::kIgnore},
    {kMsgIsBufferingStart, "MsgIsBufferingStart", H::kWrapper, R::kIgnore},
    {kMsgIsBufferingEnd, "MsgIsBufferingEnd", H::kWrapper, R::kIgnore},
    {kMsgIsOpenDeviceFail, "MsgIsOpenDeviceFail", H::kBasePlayerAndWrapper, R::kDeviceFailure},
    {kMsgIsNotify, "MsgIsNotify", H::kWrapper, R::kIgnore},
    {kMsgIsPaused, "MsgIsPaused", H::kWrapper, R::kIgnore},
    {kMsgIsHurryTime, "MsgIsHurryTime", H::kWrapper, R::kIgnore},
    {kMsgIsUnnamed17, "", H::kNone, R::kIgnore},
    {kMsgIsError, "MsgIsError", H::kWrapper, R::kIgnore},
    {kMsgCaptureDone, kNotFound, H::kDuvuda, R::kIgnore},
    {kMsgWrapperParameter22, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgRotation, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgAspectRatio, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgDeviceOpened, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgIsLoopEnd, "MsgIsLoopEnd", H::kWrapper, R::kIgnore},
    {kMsgSpeedChange, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgIsRenderStall, "MsgIsRenderStall", H::kWrapper, R::kIgnore},
    {kMsgIsAudioRenderStart, "MsgIsAudioRenderStart", H::kWrapper, R::kIgnore},
    {kMsgVideoReadyForDisplay, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgIsSilenceDetected, "MsgIsSilenceDetected", H::kWrapper, R::kIgnore},
    {kMsgIsMaskInfo, "MsgIsMaskInfo", H::kWrapper, R::kIgnore},
    {kMsgIsDemuxerStall, "MsgIsDemuxerStall", H::kWrapper, R::kIgnore},
    {kMsgIsDecoderStall, "MsgIsDecoderStall", H::kWrapper, R::kIgnore},
    {kMsgIsPtsBack, "MsgIsPtsBack", H::kWrapper, R::kIgnore},
    {kMsgIsSubInfo, "MsgIsSubInfo", H::kBasePlayer, R::kSubtitleStage},
    {kMsgIsSeiNeedToNotify, "MsgIsSeiNeedToNotify", H::kWrapper, R::kIgnore},
    {kMsgBufferingPass, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgResyncStart, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgResyncEnd, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgPrecisePause, kNotFound, H::kDuvuda, R::kIgnore},
    {kMsgIsRenderLiveStart, "MsgIsRenderLiveStart", H::kWrapper, R::kIgnore},
    {kMsgIsSecondFrame, "MsgIsSecondFrame", H::kWrapper, R::kIgnore},
    {kMsgIsFirstFrameAfterSurfaceChanged, "MsgIsFirstFrameAfterSurfaceChanged", H::kWrapper, R::kIgnore},
    {kMsgIsFirstAVSyncFrame, "MsgIsFirstAVSyncFrame", H::kWrapper, R::kIgnore},
    {kMsgVideoOutlet49, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgRenderSwitching, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgRenderException, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgDecoderStop, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgRenderTimeCheck, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgIsLoopBack, "MsgIsLoopBack", H::kDuvuda, R::kIgnore},
    {kMsgVideoOutlet1000, kNotFound, H::kWrapper, R::kIgnore},
    {kMsgVideoOutlet1001, kNotFound, H::kWrapper, R::kIgnore},
};

} // namespace

const AVPlayerMsgInfo* getPlayerMsgInfo(int what) {
    for (const AVPlayerMsgInfo& info : kTable) {
        // The loop variable is a reference, so this is the address of the table row itself: it
        // stays valid for the whole run, and the caller must not free it.
        if (info.what == what) return &info;
    }
    return nullptr;
}

const char* getPlayerMsgName(int what) {
    const AVPlayerMsgInfo* const info = getPlayerMsgInfo(what);
    return info ? info->name : kNotFound;
}

const AVPlayerMsgInfo* playerMsgTable(size_t* count) {
    // A caller may pass null when it needs no count. The size is taken from the array, so added
    // rows are counted without a change here.
    if (count) *count = std::size(kTable);
    return kTable;
}

} // namespace zvm
} // namespace xq
} // namespace com
