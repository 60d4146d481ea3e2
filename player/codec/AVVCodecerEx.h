#pragma once

#include <list>
#include <memory>
#include <utility>

#include "core/utils/AVLogger.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVSource.h"
#include "player/codec/AVSEIParser.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A video codecer T (a class derived from AVCodecer) that takes the SEI
// messages and new parameter sets out of every compressed packet before T
// decodes it and writes them into its target, the decoder module that is
// its parent: SEI buffers as control 17, parameter sets as control 43. The
// target owns every buffer written into it.
//
// Target keys: read at open 25017 (mode; 2 decodes nothing), 25111 (1:
// collect every SEI message of a packet), 25112 (non-zero: parse a packet once,
// marked by its key 907); on every write 905 (Annex-B packets), 25113 (1:
// a packet of SEI units only is not decoded) and 25202 (non-zero: no
// parameter-set control).
//
// Threads: as T (the decoder's thread).
template <class T>
class AVVCodecerEx : public T {
public:
    template <class... Args>
    explicit AVVCodecerEx(Args&&... args) : T(std::forward<Args>(args)...) {}
    ~AVVCodecerEx() override = default;

    // The player's codec id this codecer was made for (1 the HEVC family,
    // 49 VVC, else H.264 syntax); set by whoever creates it.
    void setCodecId(int codecId) { mCodecId = codecId; }
    int codecId() const { return mCodecId; }

    int open() override {
        mMode = targetInt(kKeyMode);
        mCollectAll = targetInt(kKeyCollectAll) == 1 ? 1 : 0;
        mParseOnce = targetInt(kKeyParseOnce) != 0 ? 1 : 0;
        av_logger_cprintf(AV_LOG_LEVEL_WARN, "didi", this, "AVVCodecerEx.h", __func__, __LINE__,
                          "enable decode sei once: %d", mParseOnce);
        return T::open();
    }

    int write(AVBuffer* buffer) override {
        const int annexB = targetInt(kKeyAnnexB);
        if (annexB != mAnnexB) mAnnexB = annexB;
        if (buffer && buffer->bufType() == kBufferPacket && buffer->getIntValue(kKeyParsed, 0) == 0) {
            if (extract(buffer)) return 0;
        }
        if (mMode == 2) return 0;
        return T::write(buffer);
    }

protected:
    enum : int {
        kKeyAnnexB = 905,
        kKeyParsed = 907,
        kKeyMode = 25017,
        kKeyCollectAll = 25111,
        kKeyParseOnce = 25112,
        kKeySkipSeiOnly = 25113,
        kKeyNoParameterSets = 25202,
    };

    int targetInt(int key) const {
        AVSource* target = this->parent();
        return target ? target->getIntValue(key, 0) : 0;
    }

    // Hands the buffer to the target, or gives it back without one.
    void deliver(AVBuffer* buffer) {
        AVSource* target = this->parent();
        if (target) {
            target->write(buffer);
        } else {
            buffer->giveBack();
        }
    }

    // Parses the packet and delivers what it holds; true when it is not to
    // be decoded (SEI units only, with key 25113 of the target).
    bool extract(AVBuffer* packet) {
        if (mParseOnce) packet->setIntValue(kKeyParsed, 1);
        std::list<AVBuffer*>* found = nullptr;
        const bool seiOnly = AVSEIParser::parse(packet, &found, mCodecId == 1, mCollectAll != 0, mAnnexB != 0,
                                                mCodecId == 49);
        const std::unique_ptr<std::list<AVBuffer*>> owned(found);
        if (owned) {
            for (AVBuffer* sei : *owned) {
                if (sei) deliver(sei);
            }
        }
        if (targetInt(kKeyNoParameterSets) == 0) {
            AVBuffer* sets = get_spspps_info(packet);
            if (sets) deliver(sets);
        }
        return seiOnly && targetInt(kKeySkipSeiOnly) == 1;
    }

    int mMode = 0;       // target key 25017
    int mCodecId = 0;    // the player's codec id
    int mCollectAll = 0; // target key 25111 == 1
    int mAnnexB = 0;     // target key 905
    int mParseOnce = 0;  // target key 25112
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
