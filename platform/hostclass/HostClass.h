#pragma once

#include <memory>
#include <string>

namespace zvplatform {
namespace hostclass {

// A class the host application may provide, found by name at run time.
// Callers ask whether it answers a selector before they use it through the
// class's own interface.
class HostClass {
public:
    virtual ~HostClass();
    virtual bool respondsToSelector(const char* selector) const = 0;
};

// The process-wide registry is empty by default, as on a host that provides
// no such class. A host (or a test) registers its classes.
void registerClass(const std::string& name, std::shared_ptr<HostClass> hostClass);
void unregisterClass(const std::string& name);
// The class registered under `name`, or null.
std::shared_ptr<HostClass> lookupClass(const char* name);

// The class registered under `name` when it implements interface I, else null.
template <class I>
std::shared_ptr<I> lookupClassAs(const char* name) {
    return std::dynamic_pointer_cast<I>(lookupClass(name));
}

} // namespace hostclass
} // namespace zvplatform
