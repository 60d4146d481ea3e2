#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The values of a player's option store (AVInteractionPanel): one member per
// option key, each starting at its default. The store's key tables decide
// which member a key reads or writes; the player reads and writes many
// members directly.
//
// Members are named after their key (DADuvudaConfigFields.def): i<key> 32-bit
// integers, b<key> one-byte flags, f<key> 4-byte reals, ll<key> 64-bit
// integers, s<key> owned texts, p<key> stored pointers. kDef_<member> is the
// member's default. Key 200 writes the field of key 201 (i201).
//
// Threads: every member is one word that any thread reads and writes whole,
// without a lock (relaxed atomics; no ordering between members). reset() and
// resetQuicConfig() run on the player's looper.
//
// Ownership: the record owns its texts (s<key>): copies with a terminating
// zero, freed by reset() (and resetQuicConfig() for keys 1009-1012 and 1088)
// and by the destructor, each exactly once. A pointer read from a text member
// stays valid until the text is replaced or reset. Stored pointers (p<key>)
// are never freed by the record; in particular the host's option dictionary
// under key 568 passes to the player's demuxer, which frees it and clears the
// key: the host hands it over and does not free it itself.
class DADuvudaConfig {
public:
    // Every member at its default.
    DADuvudaConfig();
    // Frees every owned text.
    ~DADuvudaConfig();

    DADuvudaConfig(const DADuvudaConfig&) = delete;
    DADuvudaConfig& operator=(const DADuvudaConfig&) = delete;

    // The defaults of keys 445, 550, 25136, 25187 and 64-bit key 34002; the
    // constructor ends with these.
    void platformDefault();

    // After a play: frees the texts of keys 186, 457, 685, 705, 710, 713, 714,
    // 715, 751, 752 and 791, runs resetQuicConfig(), then restores the members
    // of DADuvudaConfigReset.def (ZV_RESET) to their defaults. Every other
    // member keeps its value.
    void reset();

    // Frees the texts of keys 1009-1012 and 1088 and restores the transport
    // members (ZV_QUIC) to their defaults, except key 25227, which becomes 43.
    void resetQuicConfig();

    // The process-wide player settings (ZVGlobalConfig::singleton()).
    static int globalIntValue(int key, int defaultValue);
    static void setGlobalInt(int key, int value);

    // Replaces an owned text with a copy of `size` bytes of `data` plus a
    // terminating zero; 0. A size of 0 or null data leaves the text empty
    // and answers -1. The old text is freed after the new one is in place.
    static int setText(std::atomic<char*>& text, const void* data, size_t size);
    // Frees the text and leaves it empty; an empty text stays as it is.
    static void freeText(std::atomic<char*>& text);

    // Value of key 25227 after resetQuicConfig().
    static constexpr int32_t kQuicVersionAfterReset = 43;
    // Size of each of the two codec-name buffers (pointer keys 547 and 548).
    static constexpr size_t kCodecNameSize = 128;

#define ZV_CFG_INT(key, def)                    \
    static constexpr int32_t kDef_i##key = def; \
    std::atomic<int32_t> i##key{def};
#define ZV_CFG_BYTE(key, def)                   \
    static constexpr uint8_t kDef_b##key = def; \
    std::atomic<uint8_t> b##key{def};
#define ZV_CFG_REAL(key, def)                 \
    static constexpr float kDef_f##key = def; \
    std::atomic<float> f##key{def};
#define ZV_CFG_I64(key, def)                     \
    static constexpr int64_t kDef_ll##key = def; \
    std::atomic<int64_t> ll##key{def};
#define ZV_CFG_TEXT(key) std::atomic<char*> s##key{nullptr};
#define ZV_CFG_PTR(key) std::atomic<void*> p##key{nullptr};
#include "player/DADuvudaConfigFields.def"

    // Precise-pause stream mode, read and written by the player.
    std::atomic<int32_t> precisePauseStreamMode{1};

    // Play requests a radio-mode switch by posting (AVConfig key 46030 > 0
    // at the prepare).
    std::atomic<uint8_t> postRadioMode{0};

    // Timing values of the current play (ms), in the order of the stop
    // information; 0 = not reached yet. Modules write the slots they reach.
    enum PlayTime {
        kPlayerCreateTime = 0,
        kInitedTime,
        kPreparedTime,
        kStartTime,
        kDnsSolvedTime,
        kOfferSendTime,
        kAnswerRecvTime,
        kIceConnectedTime,
        kFirstAudioPacketTime,
        kFirstAudioFrameTime,
        kFirstAudioFrameToDecodeTime,
        kFirstAudioFrameDecodedTime,
        kFirstVideoPacketTime,
        kFirstVideoFrameTime,
        kFirstVideoFrameToDecodeTime,
        kFirstVideoFrameDecodedTime,
        kVideoDeviceOpenedTime,
        kFirstVideoFrameRenderedTime,
        kAudioDeviceOpenedTime,
        kPlayTimeCount
    };
    std::atomic<int64_t> playTimes[kPlayTimeCount] = {};

    // The two codec-name buffers whose addresses the store hands out as
    // pointer keys 547 and 548; each holds a zero-terminated text, empty at
    // first, written once by the player.
    char codecName547[kCodecNameSize] = {};
    char codecName548[kCodecNameSize] = {};

private:
    void freeAllTexts();
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
