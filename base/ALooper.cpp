/*
 * Delivers messages on a looper's thread from a queue sorted by due time. A message takes its
 * handler's id and looper at the moment its target is set, so the handler must be registered
 * through the roster before that. Posting inserts the message into that looper's queue; the loop
 * removes it once due and passes it to the handler. Messages refer to handler and looper weakly,
 * so a queued message keeps neither alive. The looper's mutex guards its queue, run flags and
 * thread object, and is released while a handler runs.
 */
#include "base/ALooper.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/BaseLog.h"
#include "core/utils/AVTime.h"

namespace ondrix {
namespace zvvideoengine {

// ---- AHandler ----

AHandler::~AHandler() = default;

std::weak_ptr<ALooper> AHandler::getLooper() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLooper;
}

// The mutex protects mLooper, which getLooper() may be copying on another thread; the id is atomic
// because id() reads it without the lock.
void AHandler::setID(int id, const std::weak_ptr<ALooper>& looper) {
    std::lock_guard<std::mutex> lock(mMutex);
    mId.store(id);
    mLooper = looper;
}

void AHandler::deliverMessage(const std::shared_ptr<AMessage>& msg) { onMessageReceived(msg); }

// ---- AMessage ----

std::shared_ptr<AMessage> AMessage::create() { return std::make_shared<AMessage>(Tag{}); }

std::shared_ptr<AMessage> AMessage::create(uint32_t what, const std::shared_ptr<AHandler>& handler) {
    auto msg = create();
    msg->setWhat(what);
    msg->setTarget(handler);
    return msg;
}

AMessage::~AMessage() { freeItemValue(); }

// Stores a snapshot. With a handler that is not registered yet, the id is 0 and the looper empty,
// so post() returns -2 until setTarget() is called again after registration.
void AMessage::setTarget(const std::shared_ptr<AHandler>& handler) {
    if (handler == nullptr) {
        mTargetId = 0;
        mHandler.reset();
        mLooper.reset();
        return;
    }
    mTargetId = handler->id();
    mHandler = handler;
    mLooper = handler->getLooper();
}

int AMessage::post(int64_t delayMs) {
    std::shared_ptr<ALooper> looper = mLooper.lock();
    if (looper == nullptr) {
        ZVE_LOGW(this, "failed to post message as target looper for handler %d is gone.", mTargetId);
        return -2;
    }
    // The message object itself is queued, not a copy, so a value set after posting is what the
    // handler will see. Use dup() when the same content has to be posted separately.
    looper->post(shared_from_this(), delayMs);
    return 0;
}

void AMessage::deliver() {
    // The strong reference keeps the handler alive until its callback returns, even if the last
    // outside owner lets go meanwhile.
    std::shared_ptr<AHandler> handler = mHandler.lock();
    if (handler == nullptr) {
        ZVE_LOGW(this, "failed to deliver message as target handler %d is gone.", mTargetId);
        return;
    }
    handler->deliverMessage(shared_from_this());
}

std::shared_ptr<AMessage> AMessage::dup() const {
    auto msg = create();
    msg->mWhat = mWhat;
    // The target is read again from the handler, so the copy gets the handler's present id and
    // looper, which may differ from the ones stored here. A handler that is gone leaves the copy
    // without a target.
    msg->setTarget(mHandler.lock());
    // Text and object values sit in heap boxes that each message deletes for itself, so the copy
    // needs its own box; copying the union would delete one box twice. The object inside the box
    // stays shared by both messages. A raw pointer value is copied as an address and is never
    // freed by a message.
    switch (mType) {
        case kTypeString:
            msg->setString(*mValue.str);
            break;
        case kTypeObject:
            msg->setObject(*mValue.obj);
            break;
        default:
            msg->mValue = mValue;
            msg->mType = mType;
            break;
    }
    return msg;
}

void AMessage::freeItemValue() {
    if (mType == kTypeString) {
        delete mValue.str;
    } else if (mType == kTypeObject) {
        delete mValue.obj;
    }
    // Resetting value and type after the delete makes a repeated call harmless, which matters
    // because clear(), each setter and the destructor all come through here.
    mValue = Value{};
    mType = kTypeInt32;
}

// Each getter demands the exact type and converts nothing: after setInt32(5), getInt64() returns
// false and leaves the output untouched. A null output only tests the type. A new or cleared
// message counts as the int 0, so getInt32() succeeds on it.
#define ZV_AMESSAGE_SCALAR(Name, T, field, tag)  \
    void AMessage::set##Name(T value) {          \
        freeItemValue();                         \
        mValue.field = value;                    \
        mType = tag;                             \
    }                                            \
    bool AMessage::get##Name(T* value) const {   \
        if (mType != tag) return false;          \
        if (value != nullptr) *value = mValue.field; \
        return true;                             \
    }

ZV_AMESSAGE_SCALAR(Int32, int32_t, i32, kTypeInt32)
ZV_AMESSAGE_SCALAR(Int64, int64_t, i64, kTypeInt64)
ZV_AMESSAGE_SCALAR(Size, size_t, size, kTypeSize)
ZV_AMESSAGE_SCALAR(Float, float, f, kTypeFloat)
ZV_AMESSAGE_SCALAR(Double, double, d, kTypeDouble)
ZV_AMESSAGE_SCALAR(Pointer, void*, ptr, kTypePointer)

#undef ZV_AMESSAGE_SCALAR

void AMessage::setString(const char* text, size_t length) {
    if (text == nullptr) text = "";
    // A nonzero length is taken as given, so text with zero bytes inside is kept whole.
    if (length == 0) length = std::strlen(text);
    auto* copy = new std::string(text, length);
    freeItemValue();
    mValue.str = copy;
    mType = kTypeString;
}

void AMessage::setString(const std::string& text) {
    // The copy is made before the old value is freed, because text may refer to the string this
    // message holds now. If the allocation throws, the old value also stays intact.
    auto* copy = new std::string(text);
    freeItemValue();
    mValue.str = copy;
    mType = kTypeString;
}

bool AMessage::getString(std::string* text) const {
    if (mType != kTypeString) return false;
    if (text != nullptr) *text = *mValue.str;
    return true;
}

void AMessage::setObject(const std::shared_ptr<void>& object) {
    auto* copy = new std::shared_ptr<void>(object);
    freeItemValue();
    mValue.obj = copy;
    mType = kTypeObject;
}

std::shared_ptr<void> AMessage::getObject() const {
    return mType == kTypeObject ? *mValue.obj : std::shared_ptr<void>();
}

// ---- ALooperRoster ----

ALooperRoster& looperRoster() {
    // Built on first use, with initialization that is thread-safe in C++, so it does not depend on
    // the order of static objects elsewhere.
    static ALooperRoster roster;
    return roster;
}

int ALooperRoster::registerHandler(const std::shared_ptr<ALooper>& looper, const std::shared_ptr<AHandler>& handler) {
    if (handler == nullptr) return 0;
    std::lock_guard<std::mutex> lock(mMutex);
    // Checked under the roster's lock, so two threads registering the same handler cannot both
    // succeed.
    if (handler->id() != INVALID_HANDLER_ID) {
        ZVE_LOGE(this, "A handler must only be registered once.");
        return 0;
    }
    int id = mNextId;
    if (id <= 0) id = 1;
    // Ids stay positive: after INT32_MAX comes 1, so 0 remains free to mean unregistered.
    mNextId = id == INT32_MAX ? 1 : id + 1;
    mEntries[id] = Entry{looper.get(), looper, handler};
    // Takes the handler's mutex while the roster's is held. Code that needs both must lock in this
    // order to avoid a deadlock.
    handler->setID(id, looper);
    return id;
}

void ALooperRoster::unregisterHandler(int id) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(id);
    if (it == mEntries.end()) return;
    if (std::shared_ptr<AHandler> handler = it->second.handler.lock()) handler->setID(INVALID_HANDLER_ID, {});
    mEntries.erase(it);
}

void ALooperRoster::unregisterHandlers(const std::shared_ptr<ALooper>& looper) { unregisterHandlers(looper.get()); }

void ALooperRoster::unregisterHandlers(const ALooper* looper) {
    std::vector<std::shared_ptr<AHandler>> released;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mEntries.begin(); it != mEntries.end();) {
            // Entries are matched by raw address because the weak pointers to a looper have
            // already expired when its destructor calls this.
            if (it->second.key == looper) {
                if (std::shared_ptr<AHandler> handler = it->second.handler.lock()) {
                    handler->setID(INVALID_HANDLER_ID, {});
                    released.push_back(std::move(handler));
                }
                it = mEntries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A handler whose last reference was the one taken here dies outside the lock.
}

// ---- ALooper ----

std::shared_ptr<ALooper> ALooper::create() { return std::make_shared<ALooper>(Tag{}); }

ALooper::~ALooper() {
    std::unique_lock<std::mutex> lock(mMutex);
    mRunning = false;
    mRunsOnCallingThread = false;
    mCond.notify_all();
    lock.unlock();
    if (mThread.joinable()) {
        // The loop's thread keeps its looper alive while it runs, so the
        // last reference can only go on that thread after the loop ended,
        // or here after a stop on it: nothing is left to join.
        if (mThread.get_id() == std::this_thread::get_id()) {
            mThread.detach();
        } else {
            mThread.join();
        }
    }
    looperRoster().unregisterHandlers(this);
    // The queue is swapped out under the lock, but its messages are destroyed after unlocking, so
    // destructors of objects they carry do not run with the mutex held.
    std::list<Event> dropped;
    lock.lock();
    dropped.swap(mQueue);
    lock.unlock();
}

void ALooper::setName(const char* name) {
    std::lock_guard<std::mutex> lock(mMutex);
    mName = name != nullptr ? name : "";
}

std::string ALooper::getName() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mName;
}

int ALooper::registerHandler(const std::shared_ptr<AHandler>& handler) {
    return looperRoster().registerHandler(shared_from_this(), handler);
}

void ALooper::unregisterHandler(int id) { looperRoster().unregisterHandler(id); }

// The longest result is 10 + 1 + 4 = 15 bytes, the most that pthread_setname_np accepts on Linux.
// For example, "DecoderThread" with number 7 becomes "DecoderThr-7". The number wraps from 9999 to
// 0.
std::string ALooper::kernelName(const std::string& name) {
    // A short distinct form: at most 10 bytes of the name, '-', a number.
    static std::atomic<unsigned> counter{0};
    const unsigned n = counter.fetch_add(1) % 10000;
    std::string base = name.substr(0, 10);
    return base + "-" + std::to_string(n);
}

int ALooper::start(bool runOnCallingThread) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mRunning) return -ENOSYS;
    const std::string name = mName;
    if (runOnCallingThread) {
        mRunsOnCallingThread = true;
        mRunning = true;
        // loop() locks the same non-recursive mutex, so it has to be free before the call.
        lock.unlock();
        ZVE_LOGI(this, "start on calling thread");
        loop();
        return 0;
    }
    if (mThread.joinable()) {
        // A previous loop ended by a stop on its own thread.
        if (mThread.get_id() == std::this_thread::get_id()) return -ENOSYS;
        mThread.join();
    }
    mRunning = true;
    lock.unlock();
    ZVE_LOGI(this, "start on new thread");
    // Captured by the thread's lambda, this reference keeps the looper alive for as long as its
    // loop runs.
    std::shared_ptr<ALooper> self = shared_from_this();
    const std::string osName = name.empty() ? std::string() : kernelName(name);
    try {
        std::thread thread([self, osName]() {
            if (!osName.empty()) pthread_setname_np(pthread_self(), osName.c_str());
            self->loop();
        });
        lock.lock();
        mThread = std::move(thread);
    } catch (const std::system_error&) {
        lock.lock();
        // Clearing the flag lets a later start() try again instead of returning -ENOSYS.
        mRunning = false;
        lock.unlock();
        ZVE_LOGW(this, "%s open thread error.", name.c_str());
        return -1;
    }
    return 0;
}

int ALooper::stop() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mRunning) return -ENOSYS;
    mRunning = false;
    mRunsOnCallingThread = false;
    mCond.notify_all();
    // A loop on a calling thread has no thread object to join, so this returns at once and the
    // loop ends when it next checks mRunning.
    if (!mThread.joinable()) return 0;
    if (mThread.get_id() == std::this_thread::get_id()) return -EDEADLK;
    // The thread object is moved out so the join can happen without the lock: the loop needs the
    // mutex to see that mRunning is false, and joining while holding it would never finish.
    std::thread thread = std::move(mThread);
    lock.unlock();
    thread.join();
    return 0;
}

void ALooper::post(const std::shared_ptr<AMessage>& msg, int64_t delayMs) {
    if (msg == nullptr) return;
    if (delayMs < 1) delayMs = 0;
    std::lock_guard<std::mutex> lock(mMutex);
    // The new event goes behind all events due no later than itself. With events due at 100, 200
    // and 300, a new one due at 200 lands between 200 and 300.
    const int64_t due = GetNowMs() + delayMs;
    auto it = mQueue.begin();
    while (it != mQueue.end() && it->dueMs <= due) ++it;
    const bool first = it == mQueue.begin();
    mQueue.insert(it, Event{due, msg});
    // The loop sleeps until the front event is due, so only a new front can shorten that sleep.
    if (first) mCond.notify_all();
}

int64_t ALooper::GetNowMs() { return com::xq::zvm::utils::AVTime::getSystemTime(); }

size_t ALooper::queuedCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.size();
}

void ALooper::loop() {
    const std::string name = getName();
    ZVE_LOGI(this, "%s process start.", name.c_str());
    for (;;) {
        std::shared_ptr<AMessage> msg;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // Tested before the queue, so a stop leaves the remaining messages queued, and a later
            // start() delivers them.
            if (!mRunning) break;
            if (mQueue.empty()) {
                mCond.wait(lock);
                continue;
            }
            // An event due at 1500 when the clock reads 1200 gives a wait of up to 300 ms; zero or
            // less means deliver now. After a wakeup everything is checked afresh, since it may
            // come from a stop, an earlier message or no cause at all.
            const int64_t wait = mQueue.front().dueMs - GetNowMs();
            if (wait > 0) {
                mCond.wait_for(lock, std::chrono::milliseconds(wait));
                continue;
            }
            msg = std::move(mQueue.front().msg);
            mQueue.pop_front();
        }
        // Runs without the lock, so the handler may itself post to this looper or stop it.
        msg->deliver();
        msg.reset();
    }
    ZVE_LOGI(this, "%s process end.", name.c_str());
}

// ---- BaseTime ----

namespace BaseTime {

int64_t getCurrentTimeOfDay() { return com::xq::zvm::utils::AVTime::getCurrentTimeOfDay(); }

int gettimeofday(struct timeval* tv, struct timezone*) {
    if (tv == nullptr) return 0;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    // Nanoseconds are cut to whole microseconds: 1999 ns gives 1.
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return 0;
}

} // namespace BaseTime

} // namespace zvvideoengine
} // namespace ondrix
