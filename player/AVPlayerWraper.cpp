#include "player/AVPlayerWraper.h"

#include "core/utils/AVLogger.h"
#include "core/zvm/AVControlBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {
const char* const kTag = "didi";
const char* const kFile = "zv_player";
}

AVPlayerWraper::AVPlayerWraper() : AVSetting(800, 4, -1) {}

AVPlayerWraper::~AVPlayerWraper() = default;

void AVPlayerWraper::handleSignalCtl() {
    AVCtlPack0 pack(kCtlSignalStop);
    for (AVSource* receiver : mReceivers) receiver->write(&pack);
}

int AVPlayerWraper::handleOperations(const AVMessage& msg) {
    const int seq = msg.sequence;
    switch (msg.code) {
    case 0:
        if (seq < mLastStartSeq || seq < mLastCloseSeq || seq < mLastResetSeq) return -1;
        return prepare();
    case 1:
        if (getIntValue(415, 0) != 0 && (seq <= mLastStopSeq || seq <= mLastCloseSeq || seq <= mLastResetSeq)) {
            return 0;
        }
        if (getIntValue(1120, 0) != 0) mPauseOnStart.store(msg.parameter != 0);
        start();
        mLastStartSeq = seq;
        return 0;
    case 6:
        if (seq <= mLastResumeSeq || seq <= mLastStartSeq) {
            av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                              "pause id less than resume msg id");
            return 0;
        }
        pause();
        mLastPauseSeq = seq;
        return 0;
    case 7:
        if (getIntValue(414, 0) != 0 && seq <= mLastPauseSeq) return 0;
        resume();
        mLastResumeSeq = seq;
        return 0;
    case 8:
        stop();
        mLastStopSeq = seq;
        return 0;
    case 9:
        if (seq > mLastStartSeq) {
            reset();
            mLastResetSeq = seq;
        } else {
            av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                              "reset id less than start msg id");
        }
        return 0;
    case 11:
        if (seq > mLastStartSeq) {
            close();
            mLastCloseSeq = seq;
        } else {
            av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                              "close id less than start msg id");
        }
        return 0;
    case 21:
        handleSignalCtl();
        return 0;
    default:
        return 0;
    }
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
