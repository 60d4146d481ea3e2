/*
 * Times one range download and reports its bytes and milliseconds, and keeps failure counts that
 * block pre-connects to a host for a while. A measurement runs from startDownload() through
 * updateStartTime(), with updateFileSize() and innerCostTime() feeding it, to stopDownload(),
 * which hands the result to the receiver and clears the start so that nothing is reported twice.
 */
#include "loader/download/net/MDLSpeedTest.h"

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/download/net/MDLNetConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLSpeedReceiver::~MDLSpeedReceiver() = default;

MDLSpeedTest::MDLSpeedTest(MDLConfigCenter* config, MDLSpeedReceiver* receiver)
    : mConfig(config), mReceiver(receiver) {}

MDLSpeedTest::~MDLSpeedTest() = default;

MDLSpeedReceiver* MDLSpeedTest::receiver() {
    if (mReceiver) return mReceiver;
    return dynamic_cast<MDLSpeedReceiver*>(MDLSingletonsHolder::getInstance()->getNetWorkManager());
}

void MDLSpeedTest::startDownload(int64_t offset, int64_t size) {
    // A measurement already running goes on across the new range.
    if (netConfig(mConfig).tmp_refine_speed.get() == 1 && mStartTime != 0) return;
    mStartPos = offset;
    mEndPos = size > 0 ? offset + size : -1;
    mStartTime = 0;
    mInnerCost = 0;
}

void MDLSpeedTest::updateStartTime(int64_t time) {
    if (mStartTime == 0) mStartTime = time;
}

void MDLSpeedTest::updateFileSize(int64_t size) {
    if (mEndPos < 0) {
        mEndPos = size;
        return;
    }
    if (size > 0 && size < mEndPos && netConfig(mConfig).tmp_enable_fix_preload_speed.get() == 1) mEndPos = size;
}

void MDLSpeedTest::innerCostTime(int64_t micros) { mInnerCost += micros; }

void MDLSpeedTest::stopDownload(int64_t position, int64_t time, bool force) {
    if (mStartPos < 0) return;
    // Unforced, only a stop exactly at the known end reports, so a broken-off range isn't
    // measured.
    if (!force && (position != mEndPos || mEndPos <= 0)) return;
    if (mStartTime == 0) return;
    const int bytes = static_cast<int>(position - mStartPos);
    // Started at 1000, stopped at 1500 with 200000 microseconds of inner cost: 300 ms.
    const int ms = static_cast<int>((time - mStartTime) - mInnerCost / 1000);
    if (MDLSpeedReceiver* r = receiver()) r->onRecvedData(bytes, ms, nullptr, nullptr);
    mStartTime = 0;
    mStartPos = -1;
}

MDLPreConnResultRec::MDLPreConnResultRec(MDLConfigCenter* config) {
    MDLConfigCenter& c = netConfig(config);
    mBlockErrorCount = c.tmp_preconn_blk_ec.get();
    mBlockTimeMs = c.tmp_preconn_blk_t.get();
}

void MDLPreConnResultRec::updateError(const std::string& host, int, int64_t time) {
    std::lock_guard<std::mutex> lock(mMutex);
    Failure& f = mFailures[host];
    ++f.count;
    f.lastMs = time;
}

bool MDLPreConnResultRec::allowPreConn(const std::string& host) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFailures.find(host);
    if (it == mFailures.end()) return true;
    // A blocked host gets through once enough time has passed since its last failure, but its
    // count stays, so one more failure blocks it again until resetRecord() is called.
    return !(it->second.count >= mBlockErrorCount && netNowMs() - it->second.lastMs < mBlockTimeMs);
}

void MDLPreConnResultRec::resetRecord(const std::string& host) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailures.erase(host);
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
