#pragma once

#include <cstddef>
#include <cstdint>

namespace com {
namespace xq {
namespace zvm {

// Module ids (source and target ids of player messages). 1-199 video
// modules, 201-399 audio modules, 401-599 modules of both media.
enum AVModuleId : int32_t {
    kModuleVideoDecoder = 2,
    kModuleVideoOutlet = 101,
    kModuleAudioGraph = 202,
    kModuleAudioDecoder = 203,
    kModuleAudioOutlet = 301,
    kModuleFormater = 402,
    kModuleBasePlayer = 700,
    kModulePlayerWrapper = 800, // target only: the player wrapper
    kModuleMasker = 1300,
    kModuleSubtitleFormater = 1400,
    kModuleAIBarrage = 1500,
    kModuleAll = 0x0FFFFFFF, // target only: every module
};

// Player message ids (AVMessage::what). Ids without a printed name are named
// after their use.
enum AVPlayerMsg : int32_t {
    kMsgIsInputerPrepared = 0,
    kMsgIsFormaterPrepared = 1,
    kMsgIsCodecPrepared = 2,
    kMsgIsOutPrepared = 3,
    kMsgIsOutletPrepared = 4,
    kMsgIsEnableStream = 5,
    kMsgIsEofStream = 6,
    kMsgIsRenderStart = 7,
    kMsgIsBufferSeekComplete = 8,
    kMsgIsRenderSeekComplete = 9,
    kMsgIsVideoSizeChange = 10,
    kMsgIsBufferingStart = 11,
    kMsgIsBufferingEnd = 12,
    kMsgIsOpenDeviceFail = 13,
    kMsgIsNotify = 14,
    kMsgIsPaused = 15,
    kMsgIsHurryTime = 16,
    kMsgIsUnnamed17 = 17, // printed as an empty string
    kMsgIsError = 18,
    kMsgCaptureDone = 20,
    kMsgWrapperParameter22 = 22,
    kMsgRotation = 24,
    kMsgAspectRatio = 25,
    kMsgDeviceOpened = 26,
    kMsgIsLoopEnd = 27,
    kMsgSpeedChange = 28,
    kMsgIsRenderStall = 30,
    kMsgIsAudioRenderStart = 31,
    kMsgVideoReadyForDisplay = 32,
    kMsgIsSilenceDetected = 33,
    kMsgIsMaskInfo = 34,
    kMsgIsDemuxerStall = 35,
    kMsgIsDecoderStall = 36,
    kMsgIsPtsBack = 37,
    kMsgIsSubInfo = 38,
    kMsgIsSeiNeedToNotify = 39, // object = SEI data
    kMsgBufferingPass = 40,
    kMsgResyncStart = 41,
    kMsgResyncEnd = 42,
    kMsgPrecisePause = 43,
    kMsgIsRenderLiveStart = 44,
    kMsgIsSecondFrame = 46,
    kMsgIsFirstFrameAfterSurfaceChanged = 47,
    kMsgIsFirstAVSyncFrame = 48,
    kMsgVideoOutlet49 = 49,
    kMsgRenderSwitching = 50,
    kMsgRenderException = 53,
    kMsgDecoderStop = 54,
    kMsgRenderTimeCheck = 55,
    kMsgVideoOutlet1000 = 1000,
    kMsgVideoOutlet1001 = 1001,
    kMsgIsLoopBack = 500, // code = operation number
};

// Who acts on a message id.
enum class AVPlayerMsgHandler : uint8_t {
    kNone,       // nobody
    kBasePlayer, // the base player (see AVBasePlayerMsgReaction)
    kWrapper,    // turned into client notifications by the player wrapper
    kDuvuda,     // handled by DADuvuda itself
    kBasePlayerAndWrapper,
};

// What the base player does with an id addressed to it.
enum class AVBasePlayerMsgReaction : uint8_t {
    kIgnore,
    kInputStage,    // code 0: run the input stage
    kDecoderStage,  // code 0: run the decoder stage
    kOutputStage,   // code 0: run the output stage
    kSeekMainClock, // code 0 and a real main clock: seek it to the parameter
    kDeviceFailure, // parameter 1 (audio): replace an audio main clock, disable audio
    kSubtitleStage, // code 0: run the subtitle stage
};

struct AVPlayerMsgInfo {
    int32_t what;
    const char* name; // as getPlayerMsgName prints it
    AVPlayerMsgHandler handler;
    AVBasePlayerMsgReaction basePlayer;
};

// The printed name: the table's name, "" for 17, "MsgIsLoopBack" for 500,
// "not find" otherwise. Fits the looper's message-name function.
const char* getPlayerMsgName(int what);

// The table entry of a known id, or null.
const AVPlayerMsgInfo* getPlayerMsgInfo(int what);
// The whole table, in id order.
const AVPlayerMsgInfo* playerMsgTable(size_t* count);

} // namespace zvm
} // namespace xq
} // namespace com
