#pragma once

#include <cstdarg>
#include <functional>

#include "platform/hostclass/HostClass.h"

namespace zvplatform {
namespace hostclass {

// Writer of one finished log message.
using VarnWriteFn = void (*)(const char* file, const char* function, const char* tag, int level, int line,
                             const char* message);
// Writer that formats: the last two arguments are a printf format and the
// caller's argument list.
using VarnWriteVarFn = void (*)(const char* file, const char* function, const char* tag, int level, int line,
                                const char* format, va_list* args);

// The host's log-protocol class: it hands its log writers to a block.
class VarnProtocolHelper : public HostClass {
public:
    static constexpr const char* kClassName = "YXVarnProtocolHelper";
    static constexpr const char* kWritePtrSelector = "getYXVarnProtocolWritePtr:";
    static constexpr const char* kWriteVarPtrSelector = "getYXVarnProtocolWriteVarPtr:";

    virtual void getYXVarnProtocolWritePtr(const std::function<void(VarnWriteFn)>& block) = 0;
    virtual void getYXVarnProtocolWriteVarPtr(const std::function<void(VarnWriteVarFn)>& block) = 0;
};

} // namespace hostclass
} // namespace zvplatform
