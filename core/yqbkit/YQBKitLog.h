#pragma once

#include "core/ZVExport.h"
#include "platform/hostclass/VarnProtocolHelper.h"

// The base kit's log bridge: kit messages go to the writers that the host's
// log-protocol class supplies. Without that class every call is silent.
extern "C" {
// Looks the writers up. 0 when both are set (or after more than five failed
// look-ups, when it stops looking); -1 when the host class is absent.
ZV_EXPORT int yqbkit_init_logger_wrapper(void);
ZV_EXPORT void yqbkit_logm(int level, const char* tag, const char* file, const char* function, int line,
                           const char* message);
ZV_EXPORT void yqbkit_logf(int level, const char* tag, const char* file, const char* function, int line,
                           const char* format, ...) __attribute__((format(printf, 6, 7)));
ZV_EXPORT void yqbkit_logs(int level, const char* tag, const char* file, const char* function, int line,
                           const char* text);
}

namespace com {
namespace xq {
namespace yqbkit {

using LogWriter = zvplatform::hostclass::VarnWriteFn;
using LogVarWriter = zvplatform::hostclass::VarnWriteVarFn;

// True when both writers are set.
bool log_wrapper_enabled();

// A third message writer, loaded on its own.
class VarnWrapper {
public:
    static void loadVarnLib();
    static void log(const char* file, int line, const char* function, unsigned level, const char* tag,
                    const char* message);
};

namespace detail {
// Forgets the writers and the failed look-ups; for tests.
void resetLogBridge();
} // namespace detail

} // namespace yqbkit
} // namespace xq
} // namespace com
