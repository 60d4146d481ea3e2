/*
 * Keeps a locked registry of strategy creators and, for each task, a holder that runs the obtained
 * strategies through numbered steps whenever a session is planned. One MDLMessage travels through
 * those steps, so a later strategy sees what earlier ones wrote, and its values are copied to the
 * caller's context at the end. The handler and state query must be set before allocStrategies,
 * which passes them on; initStrategies must follow before a session is asked for. The range cursor
 * and the stored ranges outlive a session, so the next one resumes part way down the chain.
 * clear() gives the strategies back to the factory.
 */
#include "loader/download/strategy/MDLStrategy.h"

#include <algorithm>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/download/net/MDLSpeedTest.h"
#include "loader/download/strategy/MDLBaseStrategy.h"
#include "loader/download/task/MDLDownloader.h"
#include "loader/storage/holder/MDLStorageHolder.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
// Callers here test the result for null and then act as if the setting were off.
MDLConfigCenter* center() { return MDLSingletonsHolder::getInstance()->getConfigCenter(); }

// Stands in when a registration brought no destroy function, or when the strategy's id is no
// longer registered as it comes back.
void defaultDeleteStrategy(MDLStrategy* strategy) { delete strategy; }

struct InnerStrategy {
    int id;
    const char* name;
    MDLStrategyFactory::CreateFn create;
    MDLStrategyFactory::DeleteFn destroy;
};

// The row with id -1 ends the constructor's loop, so new rows go above it. Their ids must stay
// below 4, where registerStrategy starts counting.
const InnerStrategy kInnerStrategies[] = {
    {0, "base", &MDLBaseStrategy::Create, &MDLBaseStrategy::Delete},
    {-1, "", nullptr, nullptr},
};

// Guards gSerial, as holders of different tasks may be built on different threads. The first
// holder gets serial 1.
std::mutex gSerialMutex;
int gSerial = 0;
} // namespace

MDLStrategy::~MDLStrategy() = default;

MDLStrategyFactory::MDLStrategyFactory() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const InnerStrategy* s = kInnerStrategies; s->id != -1; ++s) {
        mNames.emplace_back(s->name);
        mInfos[s->id] = StrategyInfo{s->name, s->create, s->destroy};
    }
}

MDLStrategyFactory::~MDLStrategyFactory() = default;

MDLStrategyFactory* MDLStrategyFactory::getInstance() {
    // Held by pointer and not destroyed by a static destructor, so strategies can still be given
    // back while the process exits.
    static MDLStrategyFactory* factory = new MDLStrategyFactory();
    return factory;
}

int MDLStrategyFactory::registerStrategy(const std::string& name, CreateFn create, DeleteFn destroy) {
    if (name.empty() || !create) return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    // Built-in names are in mNames too, so "base" cannot be registered a second time.
    if (std::find(mNames.begin(), mNames.end(), name) != mNames.end()) return -1;
    // The counter only grows, so an id freed by unregisterStrategy is not handed to another
    // strategy.
    int id = mNextId++;
    mNames.push_back(name);
    mInfos[id] = StrategyInfo{name, create, destroy ? destroy : &defaultDeleteStrategy};
    return id;
}

void MDLStrategyFactory::unregisterStrategy(int id) {
    if (id < 3) return;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mInfos.find(id);
    if (it == mInfos.end()) return;
    // Dropping the name as well lets the same name be registered again, under a new id.
    auto n = std::find(mNames.begin(), mNames.end(), it->second.name);
    if (n != mNames.end()) mNames.erase(n);
    mInfos.erase(it);
}

// The creator runs with mMutex held, and the mutex is not recursive, so a creator must not call
// back into this factory. The same holds for the destroy function in givebackStrategy.
MDLStrategy* MDLStrategyFactory::obtainStrategy(int id, int arg) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mInfos.find(id);
    if (it == mInfos.end()) return nullptr;
    MDLStrategy* strategy = it->second.create(arg);
    // The id is stamped on the object because givebackStrategy uses it to find the matching
    // destroy function.
    if (strategy) strategy->setId(id);
    return strategy;
}

void MDLStrategyFactory::givebackStrategy(MDLStrategy* strategy) {
    if (!strategy) return;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mInfos.find(strategy->id());
    DeleteFn destroy = (it != mInfos.end() && it->second.destroy) ? it->second.destroy : &defaultDeleteStrategy;
    destroy(strategy);
}

// --- holder

MDLStrategyHolder::MDLStrategyHolder(unsigned long long taskId, MDLStrategyFactory* factory)
    : mFactory(factory ? factory : MDLStrategyFactory::getInstance()), mTaskId(taskId) {
    MDLConfigCenter* c = center();
    // Both settings are read once, so a holder keeps the same range mode for its whole life even
    // if the configuration changes.
    mRangeMode = c ? c->tmp_reset_cursor.get() : 0;
    mFixPlaySpeed = c && c->tmp_enable_fix_play_speed > 0;
    std::lock_guard<std::mutex> lock(gSerialMutex);
    // The serial is the argument given to strategy creators and the number in the "[task-%d]" log
    // lines; it is not mTaskId.
    mSerial = ++gSerial;
}

MDLStrategyHolder::~MDLStrategyHolder() = default;

MDLStrategy* MDLStrategyHolder::obtain(int id) { return mFactory->obtainStrategy(id, mSerial); }

// Fills each role from the config and collects the strategies in mAll for the calls that go to all
// of them. An id the factory does not know yields null and leaves its role empty or its list
// shorter.
void MDLStrategyHolder::allocStrategies(const MDLStrategyConfig& config) {
    mBase = obtain(config.base);
    if (mBase) mAll.insert(mBase);
    mUrl = obtain(config.url);
    if (mUrl) mAll.insert(mUrl);
    if (config.network != -1) {
        mNetwork = obtain(config.network);
        if (mNetwork) mAll.insert(mNetwork);
    }
    for (int id : config.range) {
        MDLStrategy* s = obtain(id);
        if (!s) continue;
        auto* range = dynamic_cast<MDLRangeRequestStrategy*>(s);
        if (!range) { // not a range strategy: not usable in this role
            mFactory->givebackStrategy(s);
            continue;
        }
        RangeStrategyWrapper w;
        w.strategy = range;
        mRanges.push_back(w);
        mAll.insert(s);
        // If several range strategies claim the speed test or the disk-save role, the last one in
        // the list gets it.
        if (range->intendCheckSpeed()) mSpeedTestRangeId = id;
        if (range->isSaveDiskStrategy()) mSaveDiskRangeId = id;
        // A final range strategy closes the chain: ids after it in config.range are not obtained.
        if (range->isFinalRangeStrategy()) break;
    }
    mCursor = 0;
    for (int id : config.downloader) {
        if (MDLStrategy* s = obtain(id)) {
            mDownloaders.push_back(s);
            mAll.insert(s);
        }
    }
    for (int id : config.progress) {
        if (MDLStrategy* s = obtain(id)) {
            mProgress.push_back(s);
            mAll.insert(s);
        }
    }
    // Strategies receive the handler and query as they are now; calling the holder's setters later
    // does not reach them.
    for (MDLStrategy* s : mAll) {
        s->setEventHandler(mEventHandler);
        s->setStateQuery(mStateQuery);
    }
    // With no range strategy to decide on disk saving, a default control is prepared here for
    // getStoSaveDiskCtrl to hand out.
    if (mSaveDiskRangeId == -1) {
        auto ctrl = std::make_shared<StoSaveDiskCtrl>();
        ctrl->mode = 1;
        ctrl->param = -1;
        ctrl->rangeStart = -1;
        ctrl->rangeLength = -1;
        mSaveDiskCtrl = ctrl;
    }
}

void MDLStrategyHolder::initStrategies() {
    if (mInitialised) return;
    mInitialised = 1;
    for (MDLStrategy* s : mAll) s->init();
}

void MDLStrategyHolder::readSaveDisk(const MDLMessage& message) {
    int type = 0;
    if (!message.findIntValue("diskSaveType", type)) return;
    // The control is empty after getStoSaveDiskCtrl has handed it over, so a fresh one is built
    // and the one already given away is not altered.
    if (!mSaveDiskCtrl) {
        mSaveDiskCtrl = std::make_shared<StoSaveDiskCtrl>();
        mSaveDiskCtrl->mode = 1;
        mSaveDiskCtrl->param = -1;
        mSaveDiskCtrl->rangeStart = -1;
        mSaveDiskCtrl->rangeLength = -1;
    }
    mSaveDiskCtrl->mode = type;
    int mem = -1;
    mSaveDiskCtrl->param = message.findIntValue("maxMemSize", mem) ? mem : -1;
    MDLPairValue range{-1, -1};
    message.findPairValue("diskSaveRange", range);
    mSaveDiskCtrl->rangeStart = range.first;
    mSaveDiskCtrl->rangeLength = range.second;
}

// Lets each range strategy narrow the range of the one before it, storing every result but the
// last. Say three strategies answer [0,1000), [0,500) and [0,100): the first two are stored and
// the cursor is 2. At position 100 only the third is asked, starting from offset 100, size 400. At
// position 500 the second range is used up, the cursor drops to 1, and the second is asked again
// with offset 500, size 500.
int MDLStrategyHolder::rangeWalk(MDLMessage& message, int& errStrategyId, int& errCode) {
    if (mRanges.empty()) return 0;
    MDLConfigCenter* c = center();
    MDLTaskState* task = mStateQuery.taskState;
    long long pos = -1;
    // MDLBaseTaskState answers key 30 from mDownloadPos and key 5 from mLastDownloadPos. Without a
    // task state the position stays -1 and no stored range is dropped for being used up.
    if (task) pos = task->queryTaskValueI((c && c->tmp_dl_reuse == 1) ? 30 : 5, nullptr);
    bool older = mRangeMode != 0;
    if (older && pos < 0) mCursor = 0;
    if (pos >= 0) {
        while (mCursor > 0) {
            const auto& w = mRanges[mCursor - 1];
            // A size of zero or less gives no end to compare with, so the rewind stops at this
            // range.
            if (w.size <= 0) break;
            // The older mode drops a stored range only when it ends exactly at the position; the
            // other mode also drops one that ends before it. With a range ending at 500 and
            // position 600, the older mode keeps it and the other drops it.
            if (older ? (w.offset + w.size != pos) : (w.offset + w.size > pos)) break;
            --mCursor;
        }
    }
    long long prevOff = -1, prevSize = -1;
    int prevCdn = 0;
    if (mCursor > 0) {
        const auto& p = mRanges[mCursor - 1];
        // Only the part from the position onward is offered to the next strategy; a position at or
        // before the offset leaves the size whole.
        long long size = pos <= p.offset ? p.size : std::max(0LL, p.size - (pos - p.offset));
        long long off = std::max(pos, p.offset);
        message.setPair("rangeR", MDLPairValue{off, size});
        message.setInt32("cdnType", p.cdnType);
        // These keep the stored range, not the trimmed one, so the checks below measure against
        // the whole of the previous answer.
        prevOff = p.offset;
        prevSize = p.size;
        prevCdn = p.cdnType;
    }
    for (size_t i = mCursor; i < mRanges.size(); ++i) {
        auto& w = mRanges[i];
        MDLRangeRequestStrategy* s = w.strategy;
        if (i > 0) s->setPreviousResult(prevOff, prevSize, prevCdn);
        int ret = s->updateDownloadContext(2, message);
        if (!older && s->id() == mSaveDiskRangeId) readSaveDisk(message);
        // The cursor already points at the refusing strategy, so the next session resumes with it
        // unless the rewind goes further back.
        if (ret < 0) {
            errStrategyId = s->id();
            errCode = ret;
            return -1;
        }
        MDLPairValue r{-1, -1};
        message.findPairValue("rangeR", r);
        long long off = r.first, size = r.second;
        int cdn = 0;
        if (!message.findIntValue("cdnType", cdn)) cdn = 0;
        bool speedTest = s->id() == mSpeedTestRangeId && mSpeedTest;
        // This starts with the strategy's own answer, before the corrections below; with
        // mFixPlaySpeed set it is started again with the corrected range.
        if (speedTest) mSpeedTest->startDownload(off, size);
        if (i > 0) {
            bool changed = false;
            // A range may not begin before its predecessor's. After [100,300), an answer of offset
            // 50 and size 250 moves to offset 100, and as it would then end at 350 the next check
            // cuts the size to 200.
            if (off < prevOff) {
                mdl_tracer_v2(this, "avmdl", "notag",
                              "[task-%d][warn] got invalid range, update off, cursor:%d, range:[%lld,%lld), size:%lld, "
                              "newOff:%lld",
                              mSerial, static_cast<int>(i), prevOff, prevOff + prevSize, size, prevOff);
                off = prevOff;
                changed = true;
            }
            long long prevEnd = prevOff + prevSize;
            if (prevSize > 0 && off + size > prevEnd) {
                mdl_tracer_v2(this, "avmdl", "notag",
                              "[task-%d][warn] got invalid range, update size, cursor:%d, range:[%lld,%lld), "
                              "size:%lld, newSize:%lld",
                              mSerial, static_cast<int>(i), prevOff, prevEnd, size, prevEnd - off);
                // A strategy that allows range extension may run past the previous end; the
                // warning is logged all the same.
                if (!s->isAllowRangeEx()) {
                    size = prevEnd - off;
                    changed = true;
                }
            }
            if (changed) {
                message.setPair("rangeR", MDLPairValue{off, size});
                if (mFixPlaySpeed && speedTest) {
                    mSpeedTest->startDownload(off, size);
                    mdl_tracer_v2(this, "avmdl", "notag", "[task-%d][warn] fix play speed test,range:[%lld,%lld)",
                                  mSerial, off, off + size);
                }
            }
        }
        // The last answer is not stored, so the cursor stays below mRanges.size() and the last
        // strategy is asked again for each session that is not refused earlier.
        if (i + 1 == mRanges.size()) return 0;
        w.cdnType = cdn;
        w.size = size;
        w.offset = off;
        prevOff = off;
        prevSize = size;
        prevCdn = cdn;
        mCursor = static_cast<unsigned>(i + 1);
    }
    return 0;
}

// Only the new-session, URL and range steps can refuse; return values from the later steps are
// ignored. A null context still runs every step but receives nothing.
int MDLStrategyHolder::updateDownloadContext(long long sessionId, MDLDownloadContext* context, int& errStrategyId,
                                             int& errCode) {
    if (!mInitialised) {
        errStrategyId = -1;
        errCode = -107;
        return -1;
    }
    MDLMessage message;
    message.setInt64("sid", sessionId);
    // 1. new session
    int newSession = 1;
    // mAll is ordered by pointer, so strategies must not rely on being asked in config order. A 0
    // refuses at once and names the strategy, while a negative value refuses only if no later
    // strategy replaces it.
    for (MDLStrategy* s : mAll) {
        int ret = s->updateDownloadContext(0, message);
        int value = 1;
        if (message.findIntValue("newSessionI", value)) {
            newSession = value;
            if (value == 0) {
                errStrategyId = s->id();
                errCode = ret;
                return -1;
            }
        }
    }
    if (newSession <= 0) {
        errStrategyId = -1;
        errCode = -1;
        return -1;
    }
    // 2. URL
    if (mUrl) {
        int ret = mUrl->updateDownloadContext(1, message);
        // Any non-zero answer refuses here, whereas a range strategy refuses only with a negative
        // one.
        if (ret != 0) {
            errStrategyId = mUrl->id();
            errCode = ret;
            return -1;
        }
    }
    // 3. range
    if (rangeWalk(message, errStrategyId, errCode) < 0) return -1;
    // 4. timeouts, type 8, headers
    for (int type : {7, 8, 10}) {
        if (mBase) mBase->updateDownloadContext(type, message);
        // The network strategy comes after the base one and so finds the base answers already in
        // the message.
        if (mNetwork) mNetwork->updateDownloadContext(type, message);
    }
    // 5. DNS kind
    if (mBase) mBase->updateDownloadContext(12, message);
    // 6. complete
    for (MDLStrategy* s : mAll) s->updateDownloadContext(11, message);
    // 7. downloader
    if (mBase) mBase->updateDownloadContext(3, message);
    for (MDLStrategy* s : mDownloaders) s->updateDownloadContext(3, message);
    // 8.
    for (MDLStrategy* s : mAll) s->setEffectiveContext(message);
    // 9. copy
    if (context) {
        // A key absent from the message leaves the matching context field as the caller had it.
        const char* text = nullptr;
        if (message.findCStringValueRef("urlStr", text)) MDLDownloadContext::setText(context->url, text);
        MDLPairValue range;
        if (message.findPairValue("rangeR", range)) {
            context->off = range.first;
            context->size = range.second;
        }
        int v = 0;
        if (message.findIntValue("cdnType", v)) context->cdnType = v;
        if (message.findIntValue("downloaderId", v)) context->downloaderId = v;
        if (message.findCStringValueRef("ipListStr", text)) context->ipList = text;
        if (message.findIntValue("socketFdI", v)) context->socketFd = v;
        if (message.findIntValue("openTimeoutI", v)) context->openTimeout = v;
        if (message.findIntValue("readTimeoutI", v)) context->readTimeout = v;
        if (message.findCStringValueRef("headerStr", text)) MDLDownloadContext::setText(context->headers, text);
        if (message.findIntValue("dnsType", v)) context->dnsType = v;
        MDLObject* object = nullptr;
        if (message.findObjectValue("cinfoPcio", object)) context->addObject(object);
    }
    return 0;
}

void MDLStrategyHolder::updateTaskEvent(int type, const MDLMessage& event) {
    for (MDLStrategy* s : mAll) s->updateEvent(type, event);
}

std::shared_ptr<StoSaveDiskCtrl> MDLStrategyHolder::getStoSaveDiskCtrl() {
    std::shared_ptr<StoSaveDiskCtrl> out;
    out.swap(mSaveDiskCtrl);
    return out;
}

// Walks mAll without a lock, possibly from another thread, so allocStrategies and clear must not
// run at the same time.
void MDLStrategyHolder::interrupt() {
    for (MDLStrategy* s : mAll) s->interrupt();
}

void MDLStrategyHolder::reset(bool force) {
    if (!mInitialised) return;
    MDLConfigCenter* c = center();
    // A cursor of 0 makes the next walk ask the whole chain again. With tmp_refine_iomgr at 1 and
    // no force, the cursor stays and the stored ranges remain in use.
    if (!(c && c->tmp_refine_iomgr == 1 && !force)) mCursor = 0;
    for (MDLStrategy* s : mAll) s->reset();
}

void MDLStrategyHolder::giveback(MDLStrategy* strategy) {
    if (!strategy) return;
    // The handler and state query are replaced first, so the strategy no longer holds them while
    // it is being destroyed.
    strategy->setEventHandler(nullptr);
    strategy->setStateQuery(MDLStateHolder());
    mFactory->givebackStrategy(strategy);
}

// Strategies go back role by role, and null roles are skipped by giveback. mInitialised stays 1,
// so a holder serves one allocation: initStrategies would do nothing for a second.
void MDLStrategyHolder::clear() {
    giveback(mBase);
    giveback(mUrl);
    giveback(mNetwork);
    for (auto& w : mRanges) giveback(w.strategy);
    for (MDLStrategy* s : mDownloaders) giveback(s);
    for (MDLStrategy* s : mProgress) giveback(s);
    mBase = mUrl = mNetwork = nullptr;
    mRanges.clear();
    mDownloaders.clear();
    mProgress.clear();
    mAll.clear();
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
