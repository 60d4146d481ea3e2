#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVSource.h"
#include "player/LoadControlInterface.h"
#include "player/MaskInfoInterface.h"
#include "player/MediaTransportInterface.h"
#include "player/PlayerTraits.h"
#include "player/SubInfoInterface.h"
#include "core/zvm/AVClock.h"
#include "player/audio/HostAudioProcessor.h"
#include "tests/player/ClockFakes.h"

namespace zvtest {

// What the fakes below report, in the order it happened (any thread).
class EventLog {
public:
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mMutex);
        // The copy is made under the lock, so the caller can walk through it while other threads
        // go on adding events.
        return mEvents;
    }
    size_t count(const std::string& event) const {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t n = 0;
        // Only a whole-string match counts: "release a" does not match "release ab".
        for (const auto& e : mEvents) n += e == event ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mEvents;
};

// A clock that reports its destruction; its timestamp is fixed.
class FakeClock : public NullClock {
public:
    FakeClock(EventLog* log, std::string name, long long timestamp = 0)
        : mLog(log), mName(std::move(name)), mTimestamp(timestamp) {}
    ~FakeClock() override {
        // Unlike the other fakes here, a clock may be built with a null log and then goes
        // unrecorded.
        if (mLog) mLog->add("delete " + mName);
    }

    long long getTimestamp() const override { return mTimestamp; }
    long long getPlayDuration() const override { return mTimestamp; }
    long long getPts() override { return mTimestamp; }
    // Echoes the value without storing it, so the timestamp stays as constructed.
    long long setInt64Value(int, unsigned long long value) override { return static_cast<long long>(value); }

private:
    EventLog* mLog;
    std::string mName;
    long long mTimestamp;
};

// Host interfaces that record each release; the test owns the objects.
template <class Interface>
class FakeHostObject : public Interface {
public:
    FakeHostObject(EventLog* log, std::string name) : mLog(log), mName(std::move(name)) {}
    virtual ~FakeHostObject() = default;
    // Only records the call and does not delete the object, so a second release is visible as a
    // count of 2 rather than a use after free. The counter rises before the event is logged, so
    // whoever sees the event in the log also sees the count.
    void release() override {
        mReleases.fetch_add(1);
        mLog->add("release " + mName);
    }
    int releases() const { return mReleases.load(); }

protected:
    EventLog* mLog;
    std::string mName;
    // Atomic because a release may come from another thread than the one reading the count.
    std::atomic<int> mReleases{0};
};

class FakeLoadControl : public FakeHostObject<com::xq::zvm::player::LoadControlInterface> {
public:
    using FakeHostObject::FakeHostObject;
    // Returns its first argument, so a caller can tell from the answer which track was asked for.
    int getCacheSeconds(int track, int, int) override { return track; }
};

class FakeMaskInfo : public FakeHostObject<com::xq::zvm::player::MaskInfoInterface> {
public:
    using FakeHostObject::FakeHostObject;
    void onMaskInfo(int, int, const char*) override {}
};

class FakeSubInfo : public FakeHostObject<com::xq::zvm::player::SubInfoInterface> {
public:
    using FakeHostObject::FakeHostObject;
    void onSubtitleRender(int, com::xq::zvm::player::SubInfo*) override {}
    void onSubSwitchCompleted(int, int) override {}
    void onSubLoadFinished(int) override {}
    void onSubLoadFinishedInfo(int, const int64_t*) override {}
};

class FakeMediaTransport : public FakeHostObject<com::xq::zvm::player::MediaTransportInterface> {
public:
    using FakeHostObject::FakeHostObject;
    int transportMask() override { return 3; }
    void onDecoderInput(const com::xq::zvm::player::DecoderInputBuffer&) override {}
};

class FakeAudioProcessor : public FakeHostObject<com::xq::zvm::player::HostAudioProcessor> {
public:
    using FakeHostObject::FakeHostObject;
    int open(int, int, int, int) override { return 0; }
    int process(float* [8], int, int64_t) override { return 0; }
    int close() override { return 0; }
    // Logged with the object's name, so the control values sent to several processors can be told
    // apart and ordered against releases.
    int control(int value) override {
        mLog->add(mName + " control " + std::to_string(value));
        return 0;
    }
};

// A socket pool stand-in: any module deleted through its virtual destructor.
class FakeSocketPool : public com::xq::zvm::AVSource {
public:
    FakeSocketPool(EventLog* log, std::string name)
        : AVSource(-1, -1, -1, nullptr), mLog(log), mName(std::move(name)) {}
    // Runs even when the pool is deleted through an AVSource pointer, so the event proves that the
    // owner destroyed it.
    ~FakeSocketPool() override { mLog->add("delete " + mName); }

private:
    EventLog* mLog;
    std::string mName;
};

class FakeOsWrapper : public com::xq::zvm::AVOsWrapper {
public:
    explicit FakeOsWrapper(EventLog* log) : mLog(log) {}
    ~FakeOsWrapper() override { mLog->add("delete wrapper"); }
    // Behaves as a host with no settings: the caller's default comes back for any key, and
    // getStrong below returns 0 without filling its output reference.
    int getIntValue(int, int defaultValue) const override { return defaultValue; }
    int getStrong(int, com::xq::zvm::Strong<com::xq::zvm::BaseRef>&) const override { return 0; }
    void tls_register() const override {}

private:
    EventLog* mLog;
};

class FakeTraits : public ondrix::zvplayer::TraitContainer {
public:
    explicit FakeTraits(EventLog* log) : mLog(log) {}
    ~FakeTraits() override { mLog->add("delete traits"); }
    // Reports success but keeps nothing, so getTrait returns null even for a trait that was just
    // set.
    int setTrait(ondrix::zvplayer::TraitType, const com::xq::yqbkit::RefPtr<ondrix::zvplayer::TraitObject>&) override {
        return 0;
    }
    com::xq::yqbkit::RefPtr<ondrix::zvplayer::TraitObject> getTrait(ondrix::zvplayer::TraitType) const override {
        return nullptr;
    }

private:
    EventLog* mLog;
};

}  // namespace zvtest
