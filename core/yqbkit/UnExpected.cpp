/*
 * Sends reports of hangs and unexpected states to the host's exception tracker, which is looked up
 * by class name at run time. The first report runs initTracker, which stores the classes found and
 * the selectors they answer to in one shared state; later reports work on a copy of it. The
 * UnExpected functions turn kit threads, events and string pairs into calls of YQBKitUnExpected,
 * with time-out checks posted to the Daemon. If the tracker or a needed selector is absent, the
 * report is dropped silently.
 */
#include "core/yqbkit/UnExpected.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "core/yqbkit/MsgLoop.h"
#include "core/yqbkit/Thread.h"
#include "platform/hostclass/ExceptionTracker.h"

namespace hc = zvplatform::hostclass;

namespace com {
namespace xq {
namespace yqbkit {

namespace {

struct TrackerState {
    std::mutex mutex;
    bool setUpRan = false;
    std::shared_ptr<hc::ExceptionParameterClass> parameterClass;
    bool hasBaseParameter = false;
    std::shared_ptr<hc::ExceptionTracker> tracker;
    bool hasThreadLog = false;
    bool hasBaseException = false;
};

TrackerState& state() {
    // Never destroyed: daemon tasks may report during process exit.
    static TrackerState* s = new TrackerState;
    return *s;
}

// A copy of what a report needs, taken after the one-time set-up.
struct TrackerView {
    std::shared_ptr<hc::ExceptionParameterClass> parameterClass;
    bool hasBaseParameter = false;
    std::shared_ptr<hc::ExceptionTracker> tracker;
    bool hasThreadLog = false;
    bool hasBaseException = false;
};

// initTracker takes and frees the same non-recursive mutex, so it must be called before the lock
// here. The returned copy shares ownership, which lets a report call the tracker without holding
// the mutex.
TrackerView trackerView() {
    YQBKitUnExpected::initTracker();
    TrackerState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return {s.parameterClass, s.hasBaseParameter, s.tracker, s.hasThreadLog, s.hasBaseException};
}

std::string textOf(const StringView& view) {
    if (!view.data()) return std::string();
    // Stops at the first NUL or at the view's size, whichever comes first: a 7-byte view of abc,
    // NUL, def gives abc, and a view without a terminator is not read past its end.
    return std::string(view.data(), strnlen(view.data(), view.size()));
}

} // namespace

void YQBKitUnExpected::initTracker() {
    TrackerState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.setUpRan) return;
    // Set before the lookups, so a failed one is not repeated on each report; only resetUnExpected
    // allows another try. The lock is held throughout, so threads arriving meanwhile wait for the
    // complete result.
    s.setUpRan = true;
    s.parameterClass = hc::lookupClassAs<hc::ExceptionParameterClass>(hc::ExceptionParameterClass::kClassName);
    // The tracker is looked up only once this class is found. A non-null tracker therefore implies
    // a non-null parameterClass, which notReachHere relies on.
    if (!s.parameterClass) return;
    s.hasBaseParameter = s.parameterClass->respondsToSelector(hc::ExceptionParameterClass::kBaseSelector);
    auto trackerClass = hc::lookupClassAs<hc::ExceptionTrackerClass>(hc::ExceptionTrackerClass::kClassName);
    if (trackerClass && trackerClass->respondsToSelector(hc::ExceptionTrackerClass::kSharedTrackerSelector))
        s.tracker = trackerClass->sharedTracker();
    if (!s.tracker) return;
    s.hasThreadLog = s.tracker->respondsToSelector(hc::ExceptionTracker::kTrackThreadLogSelector);
    s.hasBaseException = s.tracker->respondsToSelector(hc::ExceptionTracker::kTrackBaseExceptionSelector);
}

// Any value but kAllThreads starts from the current-thread parameter; a positive one is then added
// under keyThread to point at another thread.
void YQBKitUnExpected::notReachHere(const char* title, int64_t thread, const Dictionary* data) {
    const TrackerView view = trackerView();
    if (!view.tracker || !view.hasThreadLog) return;
    const std::string type = title ? title : "";
    std::shared_ptr<hc::ExceptionParameter> parameter =
        thread == kAllThreads ? view.parameterClass->initAllThreadParameter(type, data)
                              : view.parameterClass->initCurrentThreadParameter(type, data);
    if (!parameter) return;
    if (thread > 0) parameter->setValueForKey("keyThread", thread);
    parameter->setValueForKey("skippedDepth", 4);
    view.tracker->trackThreadLog(parameter, hc::ExceptionTracker::Callback());
}

void YQBKitUnExpected::reportCustomData(const char* title, const Dictionary& data) {
    const TrackerView view = trackerView();
    if (!view.hasBaseParameter || !view.tracker || !view.hasBaseException) return;
    const std::string text = title ? title : "";
    std::shared_ptr<hc::ExceptionParameter> parameter =
        view.parameterClass->initBaseParameter(text, text, nullptr, &data);
    if (!parameter) return;
    view.tracker->trackBaseException(parameter, hc::ExceptionTracker::Callback());
}

void UnExpected::reportIfTimeout(RefPtr<Thread>& thread, TimeDelta after) {
    if (!thread) return;
    RefPtr<Thread> watched(thread);
    // The task's own reference keeps the thread alive until the check. With a delay of 10 s, a
    // thread that ended after 9 s gives no report, and one still running gives a single report, as
    // the check is not repeated. The zero time-out only polls, so the Daemon is not held up.
    Daemon::instance().postTask(
        [watched] {
            if (!watched->tryJoin(TimeDelta(0))) reportStack("SubThreadHangs", watched);
        },
        after);
}

void UnExpected::reportIfTimeout(RefPtr<SerialWaitEvent> event, int serial, TimeDelta after) {
    if (!event) return;
    // Must be read here, on the waiting thread; inside the task it would no longer name the
    // waiter. Without a kit thread there is no stack to report, so no check is posted.
    RefPtr<Thread> caller = Thread::current();
    if (!caller) return;
    Daemon::instance().postTask(
        [event, serial, caller] {
            if (!event->isSignaled(serial)) reportStack("EventTimeout", caller);
        },
        after);
}

void UnExpected::reportStack(const char* title, const RefPtr<Thread>& thread) {
    if (!thread) return;
    int64_t which = YQBKitUnExpected::kCurrentThread;
    if (!thread->isCurrent()) {
        auto* base = dynamic_cast<ThreadBase*>(thread.get());
        // The tid is widened from unsigned 32 bits, so it never turns negative and a nonzero one
        // passes the positive test in notReachHere.
        which = base ? static_cast<int64_t>(base->getMachPortT()) : thread->getId();
    }
    YQBKitUnExpected::notReachHere(title, which, nullptr);
}

void UnExpected::reportCustomData(const char*, const char* title, const Pair<StringView, StringView>* items,
                                  int count) {
    if (!title) return;
    YQBKitUnExpected::Dictionary data;
    // Null items or a count of 0 or less give an empty dictionary, which is still reported. For a
    // repeated key the last value wins.
    for (int i = 0; items && i < count; ++i) data[textOf(items[i].first)] = textOf(items[i].second);
    YQBKitUnExpected::reportCustomData(title, data);
}

namespace detail {
// Restores the state before set-up, so the next report looks the classes up again. A report
// already under way keeps its own references.
void resetUnExpected() {
    TrackerState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.setUpRan = false;
    s.parameterClass.reset();
    s.hasBaseParameter = false;
    s.tracker.reset();
    s.hasThreadLog = false;
    s.hasBaseException = false;
}
} // namespace detail

} // namespace yqbkit
} // namespace xq
} // namespace com

// Has C linkage, so C code can call it. Only kind 1 is reported, and a null name becomes an empty
// title.
extern "C" void yqbkit_unexpected_reach(const char* name, int kind) {
    if (kind != 1) return;
    com::xq::yqbkit::YQBKitUnExpected::notReachHere(name, com::xq::yqbkit::YQBKitUnExpected::kCurrentThread,
                                                    nullptr);
}
