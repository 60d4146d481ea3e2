#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace Json {
class Value;
}

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLLogBase;

// Log types and the classes that carry them.
enum MDLLogType : int {
    kMDLLogTypeProxy = 0,      // MDLProxyLog
    kMDLLogTypeProtocol = 1,   // MDLProtocolLog
    kMDLLogTypePreload = 2,    // MDLPreloadLog
    kMDLLogTypeTask = 3,       // MDLTaskLog
    kMDLLogTypeDownloader = 4, // MDLDownloaderLog
};

// Hears a log's flush.
class MDLLogConsumer {
public:
    virtual ~MDLLogConsumer();
    virtual void flush(MDLLogBase* log, int type) = 0;
};

// A number that threads read without a lock: each read sees a whole value,
// old or new. Writers that combine several fields take the owner's lock.
template <class T>
class MDLRelaxed {
public:
    constexpr MDLRelaxed(T value = T()) noexcept : mValue(value) {}
    MDLRelaxed(const MDLRelaxed&) = delete;
    MDLRelaxed& operator=(const MDLRelaxed&) = delete;

    operator T() const noexcept { return mValue.load(std::memory_order_relaxed); }
    T get() const noexcept { return mValue.load(std::memory_order_relaxed); }
    void set(T value) noexcept { mValue.store(value, std::memory_order_relaxed); }
    MDLRelaxed& operator=(T value) noexcept {
        set(value);
        return *this;
    }
    // Integral types only.
    T operator+=(T delta) noexcept { return mValue.fetch_add(delta, std::memory_order_relaxed) + delta; }

private:
    std::atomic<T> mValue;
};

// The base of the loader's logs. Its data lock guards what the derived class
// says it guards (`lock`/`unlock` expose it); its consumers hear `flush`.
// String values live in one key space of slots shared by every log class;
// each class serves its own slots and ignores the others.
class MDLLogBase {
public:
    explicit MDLLogBase(int type);
    virtual ~MDLLogBase();
    MDLLogBase(const MDLLogBase&) = delete;
    MDLLogBase& operator=(const MDLLogBase&) = delete;

    virtual void updateStrValue(int key, const std::string& value);
    virtual std::string getStrValue(int key);
    // Calls every consumer with this log's type (outside the consumer lock).
    virtual void flush();
    virtual void addConsumer(MDLLogConsumer* consumer);
    virtual void removeConsumer(MDLLogConsumer* consumer);
    virtual void lock();
    virtual void unlock();
    virtual void setFatherLog(MDLLogBase* father);

    int getType() const { return mType; }
    MDLLogBase* getFatherLog() const { return mFather.load(std::memory_order_acquire); }
    uint64_t logId() const { return mLogId.load(std::memory_order_relaxed); }
    void setLogId(uint64_t id) { mLogId.store(id, std::memory_order_relaxed); }

    // Wall-clock milliseconds shifted left by 32 bits, ORed with a process-wide
    // 32-bit serial: unique within the process, ordered by time.
    static uint64_t getLogId();

protected:
    std::mutex mDataMutex;

private:
    const int mType;
    std::mutex mConsumerMutex;
    std::list<MDLLogConsumer*> mConsumers;
    std::atomic<uint64_t> mLogId{0};
    std::atomic<MDLLogBase*> mFather{nullptr};
};

// The loader's JSON texts: compact with one line feed at the end (records
// sent to the host), or styled (play log and sampler reports). Object members
// come out sorted by key.
std::string mdlCompactJson(const Json::Value& value);
std::string mdlStyledJson(const Json::Value& value);
// False, leaving `out` alone, for a text that is not JSON; never throws.
bool mdlParseJson(const std::string& text, Json::Value& out);

// The SDK version every record carries.
extern const char* const kMDLSdkVersion;

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
