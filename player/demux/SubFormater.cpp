// The subtitle stage: loading, switching and timed delivery of cues.

#include "player/demux/SubFormater.h"

#include <json/json.h>

#include <cstring>
#include <memory>

#include "core/utils/AVJson.h"
#include "core/utils/AVUrlLog.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/AVThread2Factory.h"
#include "player/demux/SideStreamPrivate.h"
#include "player/demux/SubStream.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Loads subtitle entries into cue queues and hands each cue to the host when the play clock
// reaches it. open() parses the list and makes one queue per entry, with entry and queue sharing
// an index; start() launches the worker, which runs process(): load the first entry, then loop
// over added entries, switches, rendering and a sleep until the next change. Other threads steer
// the worker by storing atomics, and most of those calls also wake its sleep. stop() joins the
// worker, and only then may close() free the cues that it reads without locks.
constexpr const char* kLogFile = "SubFormater.cpp";
constexpr int kModuleType = 1400;
constexpr int kModuleKind = 12;
// Poll interval in ms while the stage is disabled, idle in pause or waiting for lazy loading; a
// wake ends the wait sooner.
constexpr int kDisabledSleepMs = 300;
// Length in ms assumed for a cue that carries none, so that it still has an end to search and wait
// for.
constexpr int64_t kDefaultCueLength = 1000;

// The empty cue's text; the host never writes through it.
char kEmptyText[1] = {0};

// The default passes through the unsigned getter and back, so a negative one such as -1 returns
// unchanged and can mean "no time".
int64_t cuePts(const AVBuffer* cue, int64_t defaultValue) {
    return static_cast<int64_t>(cue->getInt64Value(67, static_cast<unsigned long long>(defaultValue)));
}

int64_t cueLength(const AVBuffer* cue, int64_t defaultValue) {
    return static_cast<int64_t>(cue->getInt64Value(76, static_cast<unsigned long long>(defaultValue)));
}

const char* cueText(const AVBuffer* cue) { return reinterpret_cast<const char*>(const_cast<AVBuffer*>(cue)->getData()); }

bool isCue(const AVBuffer* buffer) { return buffer && buffer->bufType() == kBufferPacket; }

// (amount / speed) in single precision, truncated to whole ms.
int64_t scaled(int64_t amount, float speed) {
    // With amount 1000 and speed 1.5 this gives 666. Speed must not be zero; open() and
    // handleCtl() store only speeds above 0. A float holds whole numbers exactly only up to
    // 16777216, so longer spans, beyond about 4.6 hours, are rounded.
    return static_cast<int64_t>(static_cast<float>(amount) / speed);
}

} // namespace

// One value for the whole process, not one per stage: the CPU protection in process() therefore
// spaces the passes of several subtitle stages against each other.
std::atomic<int64_t>& SubFormater::lastLoopTime() {
    static std::atomic<int64_t> time{0};
    return time;
}

// The input pad has to exist before linkTargetResponder() runs, since that call does nothing
// without it.
SubFormater::SubFormater(int id, AVSource* player, yqbkit::RefPtr<const AVConfig>& config,
                         yqbkit::RefPtr<AVMetrics>& metrics, AVStreamResponder* target)
    : AVSource(kModuleType, kModuleKind, id, player), mConfig(config), mMetrics(metrics) {
    setName("subtitle");
    loadStaticPads();
    linkTargetResponder(target);
}

// close() joins the worker through stop(), so the thread is gone before the members it uses are
// destroyed.
SubFormater::~SubFormater() {
    close();
    closeStaticPads();
}

int SubFormater::configInt(int key, int defaultValue) const {
    return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue;
}

// ---- pads ----

int SubFormater::loadStaticPads() {
    yqbkit::RefPtr<AVStreamPad> input = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, 0, -1);
    addInputPad(input);
    mInputPad = input;
    return 0;
}

// Links both directions, output to input and then input to output, and takes back the first link
// if the second fails, so no half link stays. The result is 0 in every case; a missing target or
// an output already in use just leaves the stage unlinked.
int SubFormater::linkTargetResponder(AVStreamResponder* target) {
    if (!target || !mInputPad) return 0;
    yqbkit::RefPtr<AVStreamPad> output = target->findOutputPad(0, 3, false);
    if (!output || output->isLinked()) return 0;
    if (output->link(mInputPad) != 0) return 0;
    if (mInputPad->link(output) != 0) output->unlink();
    return 0;
}

int SubFormater::addSource(AVSource* player) {
    if (!player) return -1;
    return AVSource::addSource(player);
}

// ---- values ----

int SubFormater::setValue(int key, const void* data, unsigned long size) {
    switch (valueKey(key)) {
    case 830:
        mListText.clear();
        if (!data || size == 0) return -1;
        mListText.assign(static_cast<const char*>(data), size);
        // Cuts the text at its first NUL, so a terminator counted in the given size does not stay
        // in the string that is parsed later.
        mListText.resize(std::strlen(mListText.c_str()));
        return 0;
    case 835: {
        if (!data) return setAdditionSubInfo(nullptr);
        // The bytes come with a size and need not end in NUL, so they are copied into a string
        // before being passed on as a C string.
        const std::string text(static_cast<const char*>(data), size);
        return setAdditionSubInfo(text.c_str());
    }
    default:
        return AVSource::setValue(key, data, size);
    }
}

int SubFormater::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    case 832:
        mEnable.store(value, std::memory_order_relaxed);
        // Clearing this lets a paused stage make one more rendering pass after being enabled,
        // because process() idles in pause only once a pass has completed. It is cleared before
        // the wake so that the worker finds it.
        mRenderedSinceEnable.store(false, std::memory_order_relaxed);
        mSleep.wakeup2();
        return 0;
    case 833:
        return switchSubtitle(value);
    case 360:
        mRadioMode.store(value, std::memory_order_relaxed);
        mSleep.wakeup2();
        return 0;
    default:
        return AVSource::setIntValue(key, value);
    }
}

int SubFormater::setStrong(int key, const Strong<BaseRef>& object) {
    if (valueKey(key) != 656) return AVSource::setStrong(key, object);
    // The worker replaces the format in openSubUrl() while other threads may read or set it, hence
    // the mutex here and in getStrong().
    std::lock_guard<std::mutex> lock(mFormatMutex);
    mFormat.reset(object);
    return 0;
}

int SubFormater::getIntValue(int key, int defaultValue) const { return AVSource::getIntValue(key, defaultValue); }

unsigned long long SubFormater::getInt64Value(int key, unsigned long long defaultValue) const {
    switch (valueKey(key)) {
    case 836:
        return static_cast<unsigned long long>(mLoadedBytes.load(std::memory_order_relaxed));
    case 482:
        return static_cast<unsigned long long>(mLoadFinishedTime.load(std::memory_order_relaxed));
    default:
        return AVSource::getInt64Value(key, defaultValue);
    }
}

long SubFormater::getPtrValue(int key) const {
    switch (valueKey(key)) {
    case 177:
        // Gives out the address of a member, so the pointer is good only as long as the stage
        // lives; open() fills the contents.
        return reinterpret_cast<long>(&mLogContext);
    case 830:
        // The pointer leads into the stored list text and does not survive the next setting of key
        // 830. An empty text answers 0.
        return mListText.empty() ? 0 : reinterpret_cast<long>(mListText.c_str());
    default:
        return AVSource::getPtrValue(key);
    }
}

int SubFormater::getStrong(int key, Strong<BaseRef>& out) const {
    if (valueKey(key) != 656) return AVSource::getStrong(key, out);
    std::lock_guard<std::mutex> lock(mFormatMutex);
    out.reset(mFormat);
    return 0;
}

// ---- entries and queues ----

int SubFormater::entryCount() const {
    std::lock_guard<std::mutex> lock(mEntriesMutex);
    return static_cast<int>(mEntries.size());
}

// Copies the entry out, so the caller can use it without the lock while other entries are
// appended. For an index out of range it returns false and leaves the output as it was.
bool SubFormater::entryAt(int i, SUB_URL_INFO& out) const {
    std::lock_guard<std::mutex> lock(mEntriesMutex);
    if (i < 0 || static_cast<size_t>(i) >= mEntries.size()) return false;
    out = mEntries[static_cast<size_t>(i)];
    return true;
}

void SubFormater::setEntryLoaded(int i) {
    std::lock_guard<std::mutex> lock(mEntriesMutex);
    if (i >= 0 && static_cast<size_t>(i) < mEntries.size()) mEntries[static_cast<size_t>(i)].loaded = 1;
}

// The raw pointer stays valid after the lock is released: the queues are held by unique_ptr and
// only added in this code, so growth of the vector moves the owners and not the queues.
SubFormater::CueQueue* SubFormater::queueAt(int i) const {
    std::lock_guard<std::mutex> lock(mQueuesMutex);
    if (i < 0 || static_cast<size_t>(i) >= mQueues.size()) return nullptr;
    return mQueues[static_cast<size_t>(i)].get();
}

size_t SubFormater::queueCount() const {
    std::lock_guard<std::mutex> lock(mQueuesMutex);
    return mQueues.size();
}

std::vector<SubFormater::CueQueue*> SubFormater::queues() const {
    std::vector<CueQueue*> out;
    std::lock_guard<std::mutex> lock(mQueuesMutex);
    for (const auto& queue : mQueues) out.push_back(queue.get());
    return out;
}

// The list only grows on this thread, so the set locked is the set unlocked.
void SubFormater::lockStream() {
    // Remembers exactly which queues were locked, in list order, so that unlockStream() releases
    // the same ones. Each call must be paired with unlockStream() before the next.
    mLockedQueues = queues();
    for (CueQueue* queue : mLockedQueues) queue->lock();
}

void SubFormater::unlockStream() {
    for (CueQueue* queue : mLockedQueues) queue->unlock();
    mLockedQueues.clear();
}

// Looked up anew for each use and possibly null, so callers test it before they call.
SubInfoInterface* SubFormater::host() const { return reinterpret_cast<SubInfoInterface*>(getPtrValue(831)); }

// ---- open and the list ----

int SubFormater::open() {
    AVSource::open();
    // Search caching is on unless key 25242 is explicitly 0; a missing value reads as -1 and also
    // turns it on.
    mSearchSwitch = AVSource::getIntValue(25242, -1) != 0 ? 1 : 0;
    mMediaDuration.store(mMetrics ? mMetrics->getIntValue(10000, 0) : 0, std::memory_order_relaxed);
    mFastClose = (configInt(49003, 0) & 4096) != 0;
    mLazyLoading = AVSource::getIntValue(25148, 0);
    mEnableCpuProtection = configInt(42023, 0);
    mCpuProtectionTime = configInt(42024, 100);
    mTryOptLogic = configInt(42025, 0);
    float speed = 0.0f;
    // A missing, zero or negative speed leaves the current one in place, which keeps the division
    // in scaled() valid.
    if (AVSource::getValue(262, &speed, sizeof(speed)) >= 0 && speed > 0.0f &&
        speed != mSpeed.load(std::memory_order_relaxed)) {
        mSpeed.store(speed, std::memory_order_relaxed);
    }
    SIDE_LOGI("subtitle enable lazy loading: %d, fast close: %d, mEnableCpuProtection: %d, mCpuProtectionTime: %d, "
              "mTryOptLogic: %d, current speed: %f",
              mLazyLoading, mFastClose ? 1 : 0, mEnableCpuProtection, mCpuProtectionTime, mTryOptLogic,
              static_cast<double>(mSpeed.load(std::memory_order_relaxed)));
    // Comes before any sub stream exists, as key 177 hands out this copy to whoever asks the stage
    // for it.
    side::copyLogContext(*this, configInt(49035, 0), mLogContext);
    return dataInitialization();
}

// Parses the list, then brings the number of queues up to the number of entries. It fails with -1
// before touching the queues when the list gives no entry.
int SubFormater::dataInitialization() {
    if (parseSubPathInfo() != 0) return -1;
    {
        std::lock_guard<std::mutex> lock(mQueuesMutex);
        // entryCount() takes the entries mutex while the queues mutex is held. reciveSubPackets()
        // nests them in the same order, and any new code must keep it to avoid a deadlock.
        const size_t count = static_cast<size_t>(entryCount());
        while (mQueues.size() < count) {
            auto queue = std::make_unique<CueQueue>();
            queue->close(); // a new queue starts aborted
            mQueues.push_back(std::move(queue));
        }
        SIDE_LOGI("subtitle: subSize: %d, queue size: %zu", static_cast<int>(count), mQueues.size());
    }
    const std::vector<CueQueue*> all = queues();
    for (size_t i = 0; i < all.size(); ++i) {
        SUB_URL_INFO entry;
        // Only a queue without a name takes the entry's language, so a name given earlier is kept.
        if (all[i]->name().empty() && entryAt(static_cast<int>(i), entry) && !entry.language.empty()) {
            all[i]->setName(entry.language.c_str());
        }
        all[i]->open();
        // Clearing drops cues left from an earlier run, so each queue begins empty.
        all[i]->clear();
    }
    return 0;
}

int SubFormater::parseSubPathInfo() {
    SIDE_LOGI("open sub formater.");
    if (mListText.empty()) {
        SIDE_LOGE("set url error.path is null");
        return -1;
    }
    // The list's entries carry addresses: log it with each address redacted.
    Json::Value root;
    // The parse result is kept and tested only after logging, so that unparsable text is still
    // noted, by its size alone.
    const bool parsed = utils::av_parse_json(mListText, root);
    if (parsed && root.isObject() && root["list"].isArray()) {
        Json::Value shown = root;
        for (Json::Value& entry : shown["list"]) {
            if (entry.isObject() && entry["url"].isString()) {
                entry["url"] = utils::av_url_for_log(entry["url"].asCString());
            }
        }
        SIDE_LOGW("subtitle: subInfo: %s", utils::compactJsonText(shown).c_str());
    } else {
        SIDE_LOGW("subtitle: subInfo: <%zu bytes>", mListText.size());
    }
    if (!parsed) {
        SIDE_LOGE("set url error.path len is zore.");
        return -1;
    }
    const Json::Value& list = root.isObject() ? root["list"] : Json::Value::nullSingleton();
    if (!list.isArray()) {
        SIDE_LOGE("subtitle list not a array structure");
        return -1;
    }
    if (list.empty()) return -1;
    // A bad element is skipped and does not fail the list; open() fails only when no usable entry
    // is left at the end.
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        if (!list[i].isObject()) {
            SIDE_LOGW("subtitle: parse index %d is not json structure, skip", static_cast<int>(i));
            continue;
        }
        pushBackSubtitleObject(&list[i]);
    }
    if (entryCount() == 0) {
        SIDE_LOGE("subtitle: valied sub info count is 0, end");
        return -1;
    }
    SIDE_LOGI("end.");
    return 0;
}

// The argument must point to a Json::Value holding an object. An integer sub_id and non-empty url
// and format are required; language may be missing, and a language_id that is not an integer
// becomes 0.
int SubFormater::pushBackSubtitleObject(const void* value) {
    const Json::Value& entry = *static_cast<const Json::Value*>(value);
    auto text = [&entry](const char* name) {
        const Json::Value& v = entry[name];
        return v.isString() ? v.asString() : std::string();
    };
    SUB_URL_INFO info;
    const Json::Value& languageId = entry["language_id"];
    info.languageId = languageId.isInt64() ? languageId.asInt64() : 0;
    info.url = text("url");
    info.language = text("language");
    info.format = text("format");
    const Json::Value& subId = entry["sub_id"];
    if (!subId.isIntegral() || !subId.isInt64() || info.url.empty() || info.format.empty()) {
        SIDE_LOGW("subtitle: sub info result parse failed");
        return -1;
    }
    info.subId = subId.asInt64();
    {
        std::lock_guard<std::mutex> lock(mEntriesMutex);
        // The index is the entry's position and also selects its queue, so it is taken under the
        // same lock as the append. Removing or reordering entries would break that match.
        info.index = static_cast<int32_t>(mEntries.size());
        mEntries.push_back(info);
    }
    SIDE_LOGW("subtitle: sub id: %lld, language_id: %lld, langauge: %s, format: %s, url: %s",
              static_cast<long long>(info.subId), static_cast<long long>(info.languageId), info.language.c_str(),
              info.format.c_str(), utils::av_url_for_log(info.url.c_str()).c_str());
    return 0;
}

// Only records which entry is wanted; the worker does the loading and switching on its next pass.
// An id that matches no entry leaves the current index unchanged.
int SubFormater::switchSubtitle(int id) {
    SIDE_LOGI("start");
    // Stored even while the list is still empty, so that process() can apply a choice made before
    // open().
    mRequestedSubId.store(id, std::memory_order_relaxed);
    std::vector<SUB_URL_INFO> entries;
    {
        std::lock_guard<std::mutex> lock(mEntriesMutex);
        entries = mEntries;
    }
    if (entries.empty()) {
        SIDE_LOGI("subInfo is empty null");
        return 0;
    }
    for (const SUB_URL_INFO& entry : entries) {
        if (entry.url.empty()) {
            SIDE_LOGI("idx: %d url info is nullptr", entry.index);
            continue;
        }
        SIDE_LOGI("subtitle: parse idx: %d, sub id: %lld, language_id: %lld, langauge: %s, format: %s, url: %s",
                  entry.index, static_cast<long long>(entry.subId), static_cast<long long>(entry.languageId),
                  entry.language.c_str(), entry.format.c_str(), utils::av_url_for_log(entry.url.c_str()).c_str());
        // Only the low 32 bits of the entry's id are compared: a sub_id of 4294967301, which is
        // 2^32 + 5, matches id 5. With duplicates the first entry in the list wins.
        if (static_cast<int32_t>(static_cast<uint64_t>(entry.subId) & 0xffffffffu) == id) {
            mCurrentSubIdx.store(entry.index, std::memory_order_relaxed);
            break;
        }
    }
    SIDE_LOGI("end,switchSubtitle,subId:%d,mCurrentSubIdx:%d", id, mCurrentSubIdx.load(std::memory_order_relaxed));
    return 0;
}

// Leaves the text for the worker, which parses it in processAdditionInfo(). There is a single
// slot, so a second text set before the worker takes the first one replaces it.
int SubFormater::setAdditionSubInfo(const char* text) {
    if (!text) {
        SIDE_LOGE("subtitle: empty addtion sub info, failed to set");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(mAdditionMutex);
        mPendingAddition = Strong<RefStr>(new RefStr(text));
    }
    SIDE_LOGI("subtitle: set addition sub info: <%zu bytes>", std::strlen(text));
    return 0;
}

// Returns -1 both when nothing is pending and when the text is unusable. process() relies on this
// at the start, where -1 makes it fall back to the requested id.
int SubFormater::processAdditionInfo() {
    Strong<RefStr> addition;
    {
        std::lock_guard<std::mutex> lock(mAdditionMutex);
        // Taken out under the lock and parsed after it, so a caller setting the next addition does
        // not wait for the parsing.
        addition = std::move(mPendingAddition);
    }
    if (!addition) return -1;
    SIDE_LOGI("subtitle: process addition info");
    Json::Value root;
    if (!utils::av_parse_json(addition->text(), root)) {
        SIDE_LOGE("subtitle: set url error.path len is zore.");
        return -1;
    }
    if (!root.isObject()) {
        SIDE_LOGE("subtitle: set addition subPath failed, not a json obj");
        return -1;
    }
    if (pushBackSubtitleObject(&root) != 0) {
        SIDE_LOGE("subtitle: parse and push back added sub info failed");
        return -1;
    }
    SUB_URL_INFO added;
    // pushBackSubtitleObject() appends, so the last entry is the new one. The switch then goes by
    // id, so if an earlier entry has the same low 32 bits, that earlier one is selected.
    entryAt(entryCount() - 1, added);
    switchSubtitle(static_cast<int>(static_cast<uint64_t>(added.subId) & 0xffffffffu));
    return 0;
}

// ---- start, stop, close ----

int SubFormater::start() {
    if (started()) return 0;
    SIDE_LOGI("to start");
    AVSource::start();
    mPaused.store(0, std::memory_order_relaxed);
    mLoadedBytes.store(0, std::memory_order_relaxed);
    mCachedSearch = nullptr;
    if (mFastClose) parentBox().reset(parent());
    Light<AVBaseProcessor> processor(static_cast<AVBaseProcessor*>(this));
    const int result = AVThread2Factory::startThread(mThread, this, processor, "subtitle");
    {
        // The worker may already be running at this point; until the clock is set here,
        // getPlayTimestamp() gives it 0. A clock found on an earlier start is kept.
        std::lock_guard<std::mutex> lock(mClockMutex);
        if (!mClock) {
            yqbkit::RefDyn<AVClock> clock;
            if (AVSource::getRefDyn(93, clock) == 0) mClock = clock.toRefPtr();
        }
    }
    SIDE_LOGI("to end");
    return result;
}

// The order matters: the state changes first, so that a woken worker sees it and leaves its loops
// instead of sleeping again. Then the sleep, the queues and the sub stream are released, and only
// then is the thread joined.
void SubFormater::stop() {
    if (getState() == utils::AVState::kStopped) return;
    AVSource::stop();
    // Woken before the queues are closed, because with mTryOptLogic at 0 the worker holds the
    // queue locks while it sleeps in rendering().
    mSleep.wakeup2();
    for (CueQueue* queue : queues()) queue->close();
    mSeekFlag.store(false, std::memory_order_relaxed);
    Light<SubStream> stream;
    {
        std::lock_guard<std::mutex> lock(mSubStreamMutex);
        // Takes its own reference under the mutex and stops the stream outside it, so the lock is
        // not held during the stop.
        stream = mSubStream;
    }
    if (stream) stream->stop();
    if (mThread) mThread->join();
    // Reset after the join, since the cached node is used by the worker without a lock.
    mCachedSearch = nullptr;
}

void SubFormater::close() {
    if (getState() == utils::AVState::kClosed) return;
    SIDE_LOGI("to start");
    stop();
    AVSource::close();
    {
        std::lock_guard<std::mutex> lock(mCurrentQueueMutex);
        // Must precede the clearing below: getSubtitleContent() walks this queue under the same
        // mutex, and with null here it finds nothing instead of freed cues.
        mCurrentQueue = nullptr;
    }
    for (CueQueue* queue : queues()) queue->clear();
    Light<SubStream> stream;
    {
        std::lock_guard<std::mutex> lock(mSubStreamMutex);
        stream = mSubStream;
        mSubStream.reset(nullptr);
    }
    if (stream) {
        stream->stop();
        stream->close();
    }
    unlinkAllPads();
    SIDE_LOGI("to end");
}

// ---- controls ----

int SubFormater::write(AVBuffer* buffer) {
    if (buffer && buffer->bufType() == kBufferControl) handleCtl(buffer);
    return 0;
}

int SubFormater::eventReceived(yqbkit::RefPtr<AVStreamPad>&, AVBuffer* buffer) {
    if (buffer && buffer->bufType() == kBufferControl) handleCtl(buffer);
    return 0;
}

void SubFormater::handleCtl(AVBuffer* buffer) {
    switch (buffer->getIntValue(98, -1)) {
    case 1:
        // A seek control counts only if it carries key 113. The flag makes rendering() drop its
        // cached position and lets a paused stage run a pass to show the cue at the new place.
        mSeekFlag.store(buffer->getIntValue(113, -1) != -1, std::memory_order_relaxed);
        break;
    case 2:
        switchSubtitle(buffer->getIntValue(109, -1));
        break;
    case 3:
        mPaused.store(1, std::memory_order_relaxed);
        break;
    case 4:
        mPaused.store(0, std::memory_order_relaxed);
        break;
    case 18: {
        float speed = 0.0f;
        if (buffer->getValue(262, &speed, sizeof(speed)) >= 0 && speed > 0.0f &&
            speed != mSpeed.load(std::memory_order_relaxed)) {
            mSpeed.store(speed, std::memory_order_relaxed);
        }
        break;
    }
    default:
        break;
    }
    // Every control wakes the worker, as its current wait was computed from the old position,
    // speed or subtitle.
    mSleep.wakeup2();
}

// ---- the thread ----

void SubFormater::sleepMs(int64_t ms) {
    if (ms <= 0) return;
    mSleep.sleepLock();
    // The state is tested with the sleep lock held, so a stop that has already happened is seen
    // before waiting. The wait can end early on a wake, and callers must check their conditions
    // again.
    if (started()) mSleep.wait(ms);
    mSleep.sleepUnlock();
}

// Play time in ms, never negative: a missing clock and a negative reading both give 0.
int64_t SubFormater::getPlayTimestamp() {
    yqbkit::RefPtr<AVClock> clock;
    {
        std::lock_guard<std::mutex> lock(mClockMutex);
        clock = mClock;
    }
    if (!clock) return 0;
    const long long ts = clock->getTimestamp();
    return ts > 0 ? ts : 0;
}

int SubFormater::initSubStream() {
    Light<SubStream> stream = Light<SubStream>::makeNew(sourceId());
    // The stage becomes the stream's parent before the stream is published, so lookups through the
    // parent work from its first use.
    stream->addSource(this);
    {
        std::lock_guard<std::mutex> lock(mSubStreamMutex);
        // Written under the mutex because stop() and close() read it from other threads. The
        // worker itself reads it without the lock, being the only writer while it runs.
        mSubStream = stream;
    }
    SIDE_LOGI("end.");
    return 0;
}

void SubFormater::closeSubStreamContext() {
    if (mSubStream) mSubStream->closeContext();
}

// Points the shared sub stream at the entry's address and opens it. The format is set first, so
// that a lookup of key 656 during the open already gets this entry's format.
int SubFormater::openSubUrl(const SUB_URL_INFO& entry) {
    SIDE_LOGI(" open input file.");
    {
        std::lock_guard<std::mutex> lock(mFormatMutex);
        mFormat = Strong<RefStr>(new RefStr(entry.format.c_str()));
    }
    mSubStream->setValue(834, entry.url.data(), entry.url.size());
    const int result = mSubStream->open();
    // If the stage was stopped during the open, the stream is not started, yet the result is
    // returned unchanged; the read loop that follows then ends at once on started().
    if (result >= 0 && started()) {
        mSubStream->start();
    } else {
        SIDE_LOGI("open subtitle fail.code:%d", result);
    }
    return result;
}

int SubFormater::openSubstream(const SUB_URL_INFO& entry) {
    SIDE_LOGI("will open subtitle file.");
    const int result = openSubUrl(entry);
    if (result != 0) {
        SIDE_LOGE("Could not open input file '%s'", utils::av_url_for_log(entry.url.c_str()).c_str());
    } else {
        SIDE_LOGI("open file ok start read packet.");
    }
    return result;
}

// Reads the opened stream to its end into the entry's queue. Success is kEndOfStream, a failure is
// negative, and after a stop the last read result is returned without making the queue current.
int SubFormater::reciveSubPackets(const SUB_URL_INFO& entry) {
    {
        std::lock_guard<std::mutex> lock(mQueuesMutex);
        // Entries added after open() have no queue yet; the missing ones are made here, up to the
        // entry count, so that the index below finds its queue.
        while (mQueues.size() < static_cast<size_t>(entryCount())) {
            auto queue = std::make_unique<CueQueue>();
            SUB_URL_INFO named;
            {
                std::lock_guard<std::mutex> entries(mEntriesMutex);
                if (mQueues.size() < mEntries.size()) named = mEntries[mQueues.size()];
            }
            if (!named.language.empty()) queue->setName(named.language.c_str());
            queue->open();
            mQueues.push_back(std::move(queue));
        }
    }
    CueQueue* q = queueAt(entry.index);
    if (!q) return -1;
    int result = 0;
    while (started()) {
        AVBuffer* buffer = nullptr;
        result = mSubStream->read(buffer, 0);
        if (buffer) {
            if (isCue(buffer)) {
                mLoadedBytes.fetch_add(static_cast<int64_t>(buffer->getSize()), std::memory_order_relaxed);
                q->enqueue_l(buffer);
            }
            if (buffer) buffer->giveBack();
        }
        if (result == side::kEndOfStream) {
            // Reaching the end without a single cue counts as a failure, so the caller keeps or
            // restores the previous subtitle.
            if (q->count() > 0) {
                SIDE_LOGI("subtitle: load new language stream successed, size: %d", q->count());
                std::lock_guard<std::mutex> lock(mCurrentQueueMutex);
                // The queue becomes current only once it is completely loaded, so until then
                // getSubtitleContent() goes on answering from the previous one.
                mCurrentQueue = q;
                return side::kEndOfStream;
            }
            SIDE_LOGE("subtitle: failed, load first subtitle stream size <= 0, ret:%d!", result);
            return -1;
        }
        if (result < 0) return result;
    }
    return result;
}

int SubFormater::updateCurrentQueue(int n) {
    std::lock_guard<std::mutex> queues(mQueuesMutex);
    std::lock_guard<std::mutex> lock(mCurrentQueueMutex);
    if (mQueues.empty()) {
        mCurrentQueue = nullptr;
    } else {
        // An index out of range selects the last queue: with 3 queues, both 7 and -1 give index 2.
        const size_t index = n >= 0 && static_cast<size_t>(n) < mQueues.size() ? static_cast<size_t>(n) : mQueues.size() - 1;
        mCurrentQueue = mQueues[index].get();
    }
    return 0;
}

void SubFormater::onSwitchCompletedCallBack(int code, int subId) {
    SIDE_LOGI("subtitle: onSubSwitchCompleted, code: %d, current subId: %d", code, subId);
    if (SubInfoInterface* h = host()) h->onSubSwitchCompleted(code, subId);
}

// Tells the host the outcome of the first load together with the start of the first cue, which
// stays -1 on failure or when there is no cue. The mutex is released before the host is called.
void SubFormater::onLoadingCompletedCallBack(int code) {
    SIDE_LOGI("subtitle: onSubLoadFinished, code: %d", code);
    int64_t firstCueStart = -1;
    if (code >= 0) {
        std::lock_guard<std::mutex> lock(mCurrentQueueMutex);
        // Only this thread fills queues: the walk needs no queue lock.
        if (mCurrentQueue) {
            for (auto* node = mCurrentQueue->headNode(); node; node = node->next) {
                if (isCue(node->item)) {
                    firstCueStart = cuePts(node->item, -1);
                    break;
                }
            }
        }
    }
    if (SubInfoInterface* h = host()) {
        h->onSubLoadFinishedInfo(code, &firstCueStart);
        h->onSubLoadFinished(code);
    }
}

// Makes entry i ready for rendering, loading it if needed. 0 means that rendering can go on; a
// negative result makes process() return to the subtitle shown before.
int SubFormater::checkSubNeedLoad(int i) {
    SUB_URL_INFO entry;
    if (!entryAt(i, entry)) return -1;
    const int render = mRenderIndex.load(std::memory_order_relaxed);
    // The usual case on each pass: the entry is loaded and already shown, so there is nothing to
    // do or report.
    if (entry.loaded && i == render) return 0;
    SUB_URL_INFO shown;
    entryAt(render, shown);
    const int shownId = static_cast<int>(static_cast<uint64_t>(shown.subId) & 0xffffffffu);
    int code = 0;
    if (!entry.loaded) {
        int result = openSubstream(entry);
        if (result < 0) {
            // A failed switch is reported with the id of the subtitle still shown, not with the
            // one that was asked for.
            onSwitchCompletedCallBack(result, shownId);
            SIDE_LOGE("subtitle: sub rendering open new sub stream failed");
            return result;
        }
        result = reciveSubPackets(entry);
        if (result < 0) {
            onSwitchCompletedCallBack(result, shownId);
            closeSubStreamContext();
            SIDE_LOGE("subtitle: sub rendering recive new sub stream failed");
            return result;
        }
        closeSubStreamContext();
        if (i == render) return 0;
        // The host receives the read result, kEndOfStream, after a fresh load, but 0 when the cues
        // were already in memory.
        code = result;
        setEntryLoaded(i);
    } else {
        // A loaded entry keeps its cues in its own queue, so switching back needs only the pointer
        // and no I/O.
        updateCurrentQueue(i);
    }
    onSwitchCompletedCallBack(code, static_cast<int>(static_cast<uint64_t>(entry.subId) & 0xffffffffu));
    return 0;
}

int SubFormater::renderSubPacket(int64_t pts, const char* text, int64_t length) {
    if (pts < 0 || !text || mEnable.load(std::memory_order_relaxed) == 0) return 0;
    SIDE_LOGI("subtitle: pts:%lld, packet:%s, %lld, duration: %lld", static_cast<long long>(pts), text,
              static_cast<long long>(getPlayTimestamp()), static_cast<long long>(length));
    // The record lives on the stack and its text belongs to the cue's buffer, so the host gets
    // borrowed memory.
    SubInfo info{static_cast<int32_t>(pts), text, length};
    if (SubInfoInterface* h = host()) h->onSubtitleRender(0, &info);
    // Lets the next gap send the empty cue again to clear this text.
    mEmptyCueShown = false;
    return 0;
}

// Clears the display once per gap: later passes in the same gap return at once, until
// renderSubPacket() shows a cue again.
int SubFormater::renderNullSubPacket() {
    if (mEmptyCueShown) return 0;
    SubInfo info{0, kEmptyText, 0};
    if (SubInfoInterface* h = host()) h->onSubtitleRender(0, &info);
    mEmptyCueShown = true;
    SIDE_LOGI("subtitle: render null packet , %ld", static_cast<long>(getPlayTimestamp()));
    return 0;
}

// One pass: find the first cue that ends after the play time, show it or clear the display, then
// sleep until that should change. Returns -1, without sleeping, when there is no current queue or
// it is empty; process() then decides where to fall back.
int SubFormater::rendering(int i) {
    const bool locking = mTryOptLogic == 0;
    if (locking) lockStream();
    int64_t t = getPlayTimestamp();
    // After a seek the time may lie before the cached cue, and the search only goes forward, so it
    // has to restart at the head.
    if (mSeekFlag.load(std::memory_order_relaxed) && mSearchSwitch) mCachedSearch = nullptr;
    mSeekFlag.exchange(false);

    CueQueue* queue;
    {
        std::lock_guard<std::mutex> lock(mCurrentQueueMutex);
        queue = mCurrentQueue;
    }
    if (!queue) {
        if (locking) unlockStream();
        SIDE_LOGE("subtitle: rendering failed, mCurrentQueue is nullptr");
        return -1;
    }
    if (queue->count() <= 0) {
        if (locking) unlockStream();
        SIDE_LOGE("subtitle: rendering failed, current sub id:%d,size:%d", i, queue->count());
        return -1;
    }
    // On a switch the cached node belongs to the previous queue and must not be followed. The
    // index is updated only here, after the new queue proved to have cues, so a failed pass still
    // leaves the old index to return to.
    if (i != mRenderIndex.load(std::memory_order_relaxed)) {
        mRenderIndex.store(i, std::memory_order_relaxed);
        if (mSearchSwitch) mCachedSearch = nullptr;
    }
    CueQueue::Node* node = mSearchSwitch && mCachedSearch ? mCachedSearch : queue->headNode();
    Found found;
    for (; node; node = node->next) {
        AVBuffer* buffer = node->item;
        if (!isCue(buffer)) continue;
        const int64_t pts = cuePts(buffer, 0);
        const int64_t length = cueLength(buffer, kDefaultCueLength);
        mLastCueLength = length;
        // The end is exclusive: a cue at 2000 with length 1500 is found at 3000, but at 3500 it is
        // passed over for the next one.
        if (pts + length > t) {
            found = Found{buffer, pts, length};
            // The next pass resumes from this cue instead of the head. The last cue is not cached,
            // so a search then starts at the head again.
            if (mSearchSwitch) mCachedSearch = node->next ? node : nullptr;
            break;
        }
    }
    // Read again because time has passed since the first reading; the choice between showing and
    // waiting, and the wait itself, use the newer value.
    t = getPlayTimestamp();
    const float speed = mSpeed.load(std::memory_order_relaxed);
    int64_t wait;
    // The host calls go out with no lock of ours held; the cue buffers stay
    // alive until close(), which runs after this thread ends.
    if (locking) unlockStream();
    if (found.cue && found.pts <= t) {
        renderSubPacket(found.pts, cueText(found.cue), found.length);
        // Waits for the cue's end: start 2000, length 1500 and time 3000 leave 500 ms, or 250 ms
        // at speed 2. If the end has passed meanwhile, the result is not positive and sleepMs()
        // returns at once.
        wait = scaled(found.pts + mLastCueLength - t, speed);
    } else if (found.cue) {
        renderNullSubPacket();
        // In a gap, waits for the next cue's start: a cue at 5000 and time 4000 give 1000 ms at
        // normal speed, or 999 after the step below when mTryOptLogic is 0.
        wait = scaled(found.pts > t ? found.pts - t : t - found.pts, speed);
        if (mTryOptLogic == 0) wait -= 1;
    } else {
        const int64_t duration = mMediaDuration.load(std::memory_order_relaxed);
        renderNullSubPacket();
        // With no cue left, sleeps to the end of the media; when the duration is unknown or
        // already passed, it looks again every second.
        wait = duration - t > 0 ? scaled(duration - t, speed) : 1000;
    }
    if (locking) lockStream();
    sleepMs(wait);
    if (locking) unlockStream();
    mRenderedSinceEnable.store(true, std::memory_order_relaxed);
    return 0;
}

// The worker's body. Every way out after the first check goes through finish(), which stops the
// sub stream and marks the stage as ended.
int SubFormater::process() {
    if (!started()) return 0;
    auto finish = [this]() {
        if (mSubStream) mSubStream->stop();
        setState(utils::AVState::kEnded);
        SIDE_LOGI(" --------------------->end subtitle process.<---------------------");
        return 0;
    };
    if (mLazyLoading) {
        // With lazy loading nothing is opened until subtitles are enabled; setting key 832 wakes
        // this wait.
        while (mEnable.load(std::memory_order_relaxed) == 0) {
            if (!started()) return finish();
            sleepMs(kDisabledSleepMs);
        }
        if (!started()) return finish();
    }
    // A pending added subtitle takes precedence; otherwise the last requested id is applied now,
    // as it may have been set before the list was parsed.
    if (processAdditionInfo() == -1) switchSubtitle(mRequestedSubId.load(std::memory_order_relaxed));
    int i = mCurrentSubIdx.load(std::memory_order_relaxed);
    SIDE_LOGI("subtitle: opt search switcher: %d", mSearchSwitch);
    if (!mSubStream) initSubStream();
    SUB_URL_INFO entry;
    if (!entryAt(i, entry)) return finish();

    int result = openSubstream(entry);
    if (result < 0) {
        onLoadingCompletedCallBack(result);
        return finish();
    }
    bool haveCues;
    {
        std::lock_guard<std::mutex> lock(mCurrentQueueMutex);
        haveCues = mCurrentQueue && mCurrentQueue->count() > 0;
    }
    // After a restart without close() the cues can still be in memory, and reading them again
    // would add them to the queue twice.
    if (haveCues && entry.loaded) {
        SIDE_LOGI("subtitle: first subtitle stream exist, there's no need to load");
        result = 0;
    } else {
        result = reciveSubPackets(entry);
        if (result < 0) {
            SIDE_LOGE("subtitle: recive packet error, ret:%d!", result);
            onLoadingCompletedCallBack(result);
            closeSubStreamContext();
            return finish();
        }
    }
    closeSubStreamContext();
    {
        std::lock_guard<std::mutex> lock(mCurrentQueueMutex);
        haveCues = mCurrentQueue && mCurrentQueue->count() > 0;
    }
    // Also reached when a stop interrupts the first load, because a queue becomes current only at
    // the end of input.
    if (!haveCues) {
        SIDE_LOGE("load first subtitle: failed, mCurrentQueue == nullptr, ret:%d!", result);
        SIDE_LOGE("send error of subtitle, ret:%d!", -1);
        int64_t none = -1;
        SIDE_LOGI("subtitle: onSubLoadFinished, code: %d", -1);
        if (SubInfoInterface* h = host()) {
            h->onSubLoadFinishedInfo(-1, &none);
            h->onSubLoadFinished(-1);
        }
        return finish();
    }
    setEntryLoaded(i);
    SIDE_LOGI("subtitle: load finished player time: %lld", static_cast<long long>(getPlayTimestamp()));
    mLoadFinishedTime.store(side::wallClockMs(), std::memory_order_relaxed);
    // Set before the loop, so that checkSubNeedLoad() takes this entry as the one already shown
    // and reports no switch.
    mRenderIndex.store(i, std::memory_order_relaxed);
    onLoadingCompletedCallBack(result);

    while (started()) {
        if (mEnableCpuProtection) {
            const int64_t now = side::wallClockMs();
            // Keeps passes apart: with a protection time of 100 and the last recorded pass 30 ms
            // ago, it sleeps 70 ms.
            const int64_t left = mCpuProtectionTime - (now - lastLoopTime().load(std::memory_order_relaxed));
            if (left > 0) sleepMs(left);
            lastLoopTime().store(now, std::memory_order_relaxed);
        }
        const int render = mRenderIndex.load(std::memory_order_relaxed);
        // Idles when disabled, or when paused with nothing new to show: no switch waiting, a pass
        // already completed since enabling, and no seek.
        if (mEnable.load(std::memory_order_relaxed) == 0 ||
            (mPaused.load(std::memory_order_relaxed) && render == mCurrentSubIdx.load(std::memory_order_relaxed) &&
             mRenderedSinceEnable.load(std::memory_order_relaxed) && !mSeekFlag.load(std::memory_order_relaxed))) {
            sleepMs(kDisabledSleepMs);
            continue;
        }
        processAdditionInfo();
        i = mCurrentSubIdx.load(std::memory_order_relaxed);
        if (checkSubNeedLoad(i) < 0) {
            // Returning to the shown index keeps the next pass from trying the failed entry again,
            // and the old queue is made current for rendering.
            mCurrentSubIdx.store(render, std::memory_order_relaxed);
            updateCurrentQueue(render);
            SIDE_LOGE("subtitle: sub switching failed!");
            continue;
        }
        if (rendering(i) >= 0) continue;
        const int r = mRenderIndex.load(std::memory_order_relaxed);
        // The failing subtitle is itself the one last shown, so there is none to fall back to;
        // with mTryOptLogic set the loop ends here.
        if (mTryOptLogic && i == r) {
            SIDE_LOGE("subtitle: sub read fail while rendering, no avalible last subtitle stream! break");
            break;
        }
        if (i != r) {
            mCurrentSubIdx.store(r, std::memory_order_relaxed);
            updateCurrentQueue(r);
        }
        SIDE_LOGE("subtitle: sub read fail while rendering, continue to load last subtitle!");
        // Without the pacing of CPU protection a failed pass would spin.
        if (!mEnableCpuProtection) sleepMs(mCpuProtectionTime > 0 ? mCpuProtectionTime : 100);
    }
    return finish();
}

// Answers for any time within the media, apart from the worker's rendering, and returns -1 for a
// time outside it or with no current queue. In a gap it returns 0 and leaves content untouched, so
// the caller must tell the two cases apart by content. The mutex held throughout keeps close()
// from clearing the queue during the walk.
int SubFormater::getSubtitleContent(int64_t time, Strong<RefStr>& content, SubInfo* record) {
    const int64_t duration = mMediaDuration.load(std::memory_order_relaxed);
    if (time < 0 || time > duration) return -1;
    std::lock_guard<std::mutex> lock(mCurrentQueueMutex);
    if (!mCurrentQueue) return -1;
    for (auto* node = mCurrentQueue->headNode(); node; node = node->next) {
        const AVBuffer* cue = node->item;
        if (!isCue(cue)) continue;
        const int64_t pts = cuePts(cue, 0);
        if (pts + cueLength(cue, kDefaultCueLength) <= time) continue;
        if (pts > time) {
            if (record) {
                // The record describes the gap from the asked time to the next cue: time 4000 and
                // a cue at 5000 give start 4000, length 1000.
                record->start = static_cast<int32_t>(time);
                record->length = pts - time;
            }
        } else {
            // Copies the text, so the result outlives the cue.
            content = Strong<RefStr>(new RefStr(cueText(cue)));
            if (record) {
                record->start = static_cast<int32_t>(cuePts(cue, -1));
                record->length = cueLength(cue, -1);
            }
        }
        return 0;
    }
    // After the last cue the gap runs to the end of the media.
    if (record) {
        record->start = static_cast<int32_t>(time);
        record->length = duration - time;
    }
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
