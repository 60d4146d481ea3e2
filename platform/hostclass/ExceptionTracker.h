/*
 * Declares the interfaces for reporting through a tracker that the host application may provide. A
 * caller looks up both classes by kClassName with lookupClassAs, which gives null when the host
 * registered none. It then asks respondsToSelector about the method it means to call, has the
 * parameter class build a parameter, and hands that to the shared tracker with a callback. The
 * code here holds constants and abstract methods; HostClass.cpp defines the two virtual
 * destructors.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/hostclass/HostClass.h"

namespace zvplatform {
namespace hostclass {

using Dictionary = std::map<std::string, std::string>;

// A report's parameter object, made by the host's parameter class.
class ExceptionParameter {
public:
    // Defined in HostClass.cpp, so a host's own subclass has to link with that code.
    virtual ~ExceptionParameter();
    virtual void setValueForKey(const std::string& key, int64_t value) = 0;
};

// The host's parameter class ("QRXUserExceptionParameter").
class ExceptionParameterClass : public HostClass {
public:
    static constexpr const char* kClassName = "QRXUserExceptionParameter";
    static constexpr const char* kAllThreadSelector = "initAllThreadParameterWithExceptionType:customParams:filters:";
    static constexpr const char* kCurrentThreadSelector =
        "initCurrentThreadParameterWithExceptionType:customParams:filters:";
    static constexpr const char* kSkippedDepthSelector = "setSkippedDepth:";
    static constexpr const char* kBaseSelector =
        "initBaseParameterWithExceptionType:title:subTitle:customParams:filters:";

    // customParams is a pointer and may be null by its type, so an implementation checks it before
    // reading. The selector's filters part has no argument here.
    virtual std::shared_ptr<ExceptionParameter> initAllThreadParameter(const std::string& exceptionType,
                                                                       const Dictionary* customParams) = 0;
    virtual std::shared_ptr<ExceptionParameter> initCurrentThreadParameter(const std::string& exceptionType,
                                                                           const Dictionary* customParams) = 0;
    // The title is a reference and has to be given; subTitle and customParams are pointers that
    // can be null.
    virtual std::shared_ptr<ExceptionParameter> initBaseParameter(const std::string& exceptionType,
                                                                  const std::string& title, const char* subTitle,
                                                                  const Dictionary* customParams) = 0;
};

// The host's shared tracker object.
class ExceptionTracker {
public:
    static constexpr const char* kTrackThreadLogSelector = "trackThreadLogWithParameter:callback:";
    static constexpr const char* kTrackBaseExceptionSelector = "trackBaseExceptionWithBacktraceParameter:callback:";
    using Callback = std::function<void()>;

    virtual ~ExceptionTracker();
    // The tracker object is not a HostClass, so it answers for its own methods; asking
    // ExceptionTrackerClass tells nothing about them.
    virtual bool respondsToSelector(const char* selector) const = 0;
    virtual void trackThreadLog(const std::shared_ptr<ExceptionParameter>& parameter, const Callback& callback) = 0;
    virtual void trackBaseException(const std::shared_ptr<ExceptionParameter>& parameter,
                                    const Callback& callback) = 0;
};

// The host's tracker class ("QRXUserExceptionTracker").
class ExceptionTrackerClass : public HostClass {
public:
    static constexpr const char* kClassName = "QRXUserExceptionTracker";
    static constexpr const char* kSharedTrackerSelector = "sharedTracker";

    virtual std::shared_ptr<ExceptionTracker> sharedTracker() = 0;
};

} // namespace hostclass
} // namespace zvplatform
