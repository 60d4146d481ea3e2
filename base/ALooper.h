#pragma once

// The engine's message loop: ALooper runs a time-ordered queue of AMessage
// objects on one thread and delivers each to its target AHandler; the
// process-wide roster gives each registered handler an id and remembers its
// looper. BaseTime holds the engine's clock functions.

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ondrix {
namespace zvvideoengine {

class ALooper;

constexpr int INVALID_HANDLER_ID = 0;

class AMessage;

// The receiver of messages. Register it with a looper (held by a shared
// pointer) before posting to it.
class AHandler {
public:
    AHandler() = default;
    AHandler(const AHandler&) = delete;
    AHandler& operator=(const AHandler&) = delete;

    // Runs on the looper's thread, one message at a time.
    virtual void onMessageReceived(const std::shared_ptr<AMessage>& msg) = 0;
    virtual ~AHandler();

    // 0 until registered.
    int id() const { return mId.load(); }
    std::weak_ptr<ALooper> getLooper() const;
    void setID(int id, const std::weak_ptr<ALooper>& looper);
    void deliverMessage(const std::shared_ptr<AMessage>& msg);

private:
    std::atomic<int> mId{INVALID_HANDLER_ID};
    mutable std::mutex mMutex;
    std::weak_ptr<ALooper> mLooper;
};

// A message carrying one typed value. Made only as a shared object.
class AMessage : public std::enable_shared_from_this<AMessage> {
public:
    enum Type : int {
        kTypeInt32 = 0,
        kTypeInt64 = 1,
        kTypeSize = 2,
        kTypeFloat = 3,
        kTypeDouble = 4,
        kTypePointer = 5,
        kTypeString = 6,
        kTypeObject = 7,
    };

    static std::shared_ptr<AMessage> create();
    static std::shared_ptr<AMessage> create(uint32_t what, const std::shared_ptr<AHandler>& handler);
    virtual ~AMessage();

    AMessage(const AMessage&) = delete;
    AMessage& operator=(const AMessage&) = delete;

    void setWhat(uint32_t what) { mWhat = what; }
    uint32_t what() const { return mWhat; }
    // Takes the handler's id and looper now; null clears the target.
    void setTarget(const std::shared_ptr<AHandler>& handler);
    int32_t targetId() const { return mTargetId; }

    // Queues this message on its target's looper: 0, or -2 when that looper
    // is gone (the message is dropped).
    int post(int64_t delayMs = 0);
    // Hands this message to its target handler, when it still exists.
    void deliver();
    // A new message with the same what, target (while the handler lives)
    // and a copy of the value.
    std::shared_ptr<AMessage> dup() const;

    void clear() { freeItemValue(); }
    // Releases a held text or object; the value becomes the int 0.
    void freeItemValue();

    int type() const { return mType; }

    void setInt32(int32_t value);
    bool getInt32(int32_t* value) const;
    void setInt64(int64_t value);
    bool getInt64(int64_t* value) const;
    void setSize(size_t value);
    bool getSize(size_t* value) const;
    void setFloat(float value);
    bool getFloat(float* value) const;
    void setDouble(double value);
    bool getDouble(double* value) const;
    void setPointer(void* value);
    bool getPointer(void** value) const;
    // length 0: up to the terminating zero. A null text is taken as empty.
    void setString(const char* text, size_t length = 0);
    void setString(const std::string& text);
    bool getString(std::string* text) const;
    void setObject(const std::shared_ptr<void>& object);
    // The object held (null when the value is not an object).
    std::shared_ptr<void> getObject() const;

private:
    struct Tag {};

public:
    explicit AMessage(Tag) {}

private:
    uint32_t mWhat = 0;
    int32_t mTargetId = 0;
    std::weak_ptr<AHandler> mHandler;
    std::weak_ptr<ALooper> mLooper;
    union Value {
        int32_t i32;
        int64_t i64;
        size_t size;
        float f;
        double d;
        void* ptr;
        std::string* str;
        std::shared_ptr<void>* obj;
    } mValue{};
    int mType = kTypeInt32;
};

// A message loop on one thread. Made only through create(). While its loop
// runs on a thread of its own, that thread holds a reference: a started
// looper lives until stop() (or a stop on its own thread) ends the loop.
class ALooper : public std::enable_shared_from_this<ALooper> {
public:
    static std::shared_ptr<ALooper> create();
    // Unregisters this looper's handlers and drops the messages still
    // queued.
    virtual ~ALooper();

    ALooper(const ALooper&) = delete;
    ALooper& operator=(const ALooper&) = delete;

    // The name shows in log lines in full; the thread gets a short distinct
    // form of it (the system keeps 15 bytes).
    void setName(const char* name);
    std::string getName() const;

    int registerHandler(const std::shared_ptr<AHandler>& handler);
    void unregisterHandler(int id);

    // 0; -ENOSYS when already running; -1 when no thread can be made. With
    // runOnCallingThread the loop runs here until stop() is called from a
    // message handler.
    int start(bool runOnCallingThread = false);
    // 0 after the loop has ended and its thread was joined; -ENOSYS when not
    // running. Called on the looper's own thread it cannot join: the loop
    // ends after the current message and -EDEADLK is returned.
    int stop();

    // Queues msg to be delivered delayMs from now (below 1: now). Messages
    // due at the same time keep their posting order. Any thread.
    void post(const std::shared_ptr<AMessage>& msg, int64_t delayMs);

    // Monotonic clock, milliseconds.
    static int64_t GetNowMs();

    // Messages waiting (for tests and diagnostics).
    size_t queuedCount() const;

private:
    struct Tag {};

public:
    explicit ALooper(Tag) {}

private:
    struct Event {
        int64_t dueMs;
        std::shared_ptr<AMessage> msg;
    };

    void loop();
    static std::string kernelName(const std::string& name);

    mutable std::mutex mMutex;
    std::condition_variable mCond;
    std::string mName;
    std::list<Event> mQueue;
    std::thread mThread;
    bool mRunning = false;
    bool mRunsOnCallingThread = false;
};

// The process-wide map of handler ids to their looper and handler.
class ALooperRoster {
public:
    // The handler's new id; 0 when it was registered already.
    int registerHandler(const std::shared_ptr<ALooper>& looper, const std::shared_ptr<AHandler>& handler);
    void unregisterHandler(int id);
    void unregisterHandlers(const std::shared_ptr<ALooper>& looper);
    // Used by the destructor of a looper, whose shared pointers are gone.
    void unregisterHandlers(const ALooper* looper);

private:
    struct Entry {
        const ALooper* key;
        std::weak_ptr<ALooper> looper;
        std::weak_ptr<AHandler> handler;
    };
    std::mutex mMutex;
    int mNextId = 1;
    std::map<int, Entry> mEntries;
};

// The process-wide roster (gLooperRoster).
ALooperRoster& looperRoster();

namespace BaseTime {
// Wall-clock time in milliseconds.
int64_t getCurrentTimeOfDay();
// Seconds and microseconds of the system clock; returns 0.
int gettimeofday(struct timeval* tv, struct timezone* tz);
} // namespace BaseTime

} // namespace zvvideoengine
} // namespace ondrix
