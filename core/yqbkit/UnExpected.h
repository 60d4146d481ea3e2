#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/ZVExport.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"

extern "C" {
// Reports an unexpected code path for kind 1; other kinds do nothing.
ZV_EXPORT void yqbkit_unexpected_reach(const char* name, int kind);
}

namespace com {
namespace xq {
namespace yqbkit {

class Thread;

// Reports states that should not occur (hangs, waits that never finish,
// unreachable code, custom records) to the host's exception tracker. Without
// a tracker every report is dropped.
class UnExpected {
public:
    // On the daemon, after `after`: reports "SubThreadHangs" when the thread has not ended.
    static void reportIfTimeout(RefPtr<Thread>& thread, TimeDelta after);
    // On the daemon, after `after`: reports "EventTimeout" about the calling
    // kit thread when the event has not reached `serial`.
    static void reportIfTimeout(RefPtr<SerialWaitEvent> event, int serial, TimeDelta after);
    static void reportStack(const char* title, const RefPtr<Thread>& thread);
    // `reserved` is not read; a null title sends nothing.
    static void reportCustomData(const char* reserved, const char* title, const Pair<StringView, StringView>* items,
                                 int count);
};

// The kit's side of the host tracker: finds the tracker once per process and
// forwards reports to it.
class YQBKitUnExpected {
public:
    using Dictionary = std::map<std::string, std::string>;

    static constexpr int64_t kAllThreads = -1;
    static constexpr int64_t kCurrentThread = -2;

    static void initTracker();
    // thread: -1 all threads, <= 0 (-2) the current thread, > 0 a thread's kernel id.
    static void notReachHere(const char* title, int64_t thread, const Dictionary* data);
    static void reportCustomData(const char* title, const Dictionary& data);
};

namespace detail {
// Forgets the tracker look-up so the next report looks again; for tests.
void resetUnExpected();
} // namespace detail

} // namespace yqbkit
} // namespace xq
} // namespace com
