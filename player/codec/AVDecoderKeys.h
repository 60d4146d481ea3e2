#pragma once

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The keys the decoder modules use (internal to the decoding library).
namespace decoder_keys {

// Objects of the option store.
enum : int {
    kObjOsWrapper = 178,
    kObjConfig = 179,
    kObjMetrics = 180,
    kObjTraits = 181,
    kObjFactory = 224,
    kObjPipelineLoader = 229,
};

// AVConfig keys.
enum : int {
    kCfgSecondStart = 49001,           // 2: a second start answers "already start"
    kCfgModuleFlags = 49003,           // bit 0x1000: fast stop
    kCfgVideoNoJoin = 49014,           // bit value 4: stop does not join the video decode thread
    kCfgAudioNoJoin = 49015,
    kCfgVideoThreadOmit = 49027,       // 2: the video decoder has no thread
    kCfgAudioThreadOmit = 49028,
    kCfgDrainNonBlockCheck = 49033,    // 2
    kCfgQueueEnoughAdjusting = 49042,  // 2
    kCfgProgressivePipeline = 49050,   // 3
    kCfgOptimizeInteraction = 49059,   // 2: options straight from the option store
    kCfgSubmoduleOptimization = 49060, // 2: every getter and setter asks the option store first
    kCfgMinFpsSamples = 42038,
    kCfgBitDepth = 42116,
    kCfgAudioCacheSize = 42142,
    kCfgFpsChange = 42151,
};
constexpr int kFlagFastStop = 0x1000;
constexpr int kFlagVideoCancelWait = 0x200;
constexpr int kFlagAudioCancelWait = 0x100;
constexpr int kFlagCancelWait = 0x800;
constexpr int kNoJoinBit = 4;

// Player options (option store or the relay).
enum : int {
    kOptRenderKind = 126,
    kOptLateness = 259,
    kOptFirstFrameRendered = 436,  // 64-bit
    kOptLifeId = 450,
    kOptIncurableCheck = 498,
    kOptAutoPause = 554,
    kOptHeFlag = 837,
    kOptPullMode = 846,            // 5: pull mode 1043
    kOptPlayerHolder = 909,        // 64-bit address
    kOptSeiCallback = 1063,        // pointer
    kOptHardwareDecode = 25002,
    kOptDecoderStartNotify = 25083,
    kOptForcedDrain = 25047,
    kOptForcedDrainGap = 25048,
    kOptStallCounting = 25106,
    kOptSeiBeforeFirstFrame = 25115,
    kOptSecondDecoder = 25196,
    kOptCheckCodecKind = 25235,
    kOptFeedUntilEmpty = 25249,
    kOptPreDemux = 25274,
    kOptRms = 25289,
    kOptRetryHardware = 25292,
    kOptResetCodecOnStop = 25301,
    kOptHwSeekCtl = 25307,
    kOptSoftwareRetry = 25326,
};

// Keys of buffers, parameters and codecers.
enum : int {
    kKeyStreamKind = 2,
    kKeyPacketStreamIndex = 4,
    kKeyCodecId = 5,
    kKeyWidth = 15,
    kKeyHeight = 16,
    kKeyPixelFormat = 34,
    kKeyParameter35 = 35,
    kKeyFrameRate = 39,          // 8 bytes: numerator, denominator
    kKeyStreamValue44 = 44,
    kKeyStreamValue45 = 45,
    kKeySampleFormat = 52,
    kKeySamplesPerFrame = 53,
    kKeyChannels = 54,
    kKeySampleRate = 65,
    kKeyPts = 67,                // 64-bit
    kKeyFrameBytes = 74,
    kKeyPacketFlags = 75,
    kKeyDuration = 76,           // 64-bit on parameters
    kKeySerial = 96,
    kKeySoftEnd = 97,
    kKeyEofInvalid = 202,
    kKeyColorSpace = 205,
    kKeyTransfer = 207,
    kKeyHardware = 234,
    kKeyPlanes = 266,            // pointer: the first data plane
    kKeyFrameIndex = 279,
    kKeyFormatChange = 284,      // 3: the decoded format changed
    kKeyFlushMode = 322,
    kKeyRadioMode = 360,
    kKeyCodecHdr = 382,
    kKeyHwOpenFailure = 384,
    kKeyCodecKind = 441,
    kKeyDecodeFailed = 544,
    kKeyForcedDrainFrame = 827,
    kKeyPriorityWord = 931,
    kKeyStreamTag = 934,         // (stream index << 16) | 934: the stream's tag
    kKeyPoolFull = 157,
    kKeyFreeBuffers = 156,
    kKeyPoolCapacity = 174,
    kKeyNoOutputRoom = 1039,
    kKeyCodecReset = 1082,
    kKeyLastDecodedPts = 1092,   // 64-bit
    kKeySeiPayloadType = 1139,   // 64-bit
    kKeyFlushUpstream = 1149,
    kKeyForceReopen = 1179,
};

constexpr int kSerialHidden = -2;
constexpr int kPullMode1043 = 1043;
constexpr int kFpsListEntries = 121;

} // namespace decoder_keys

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
