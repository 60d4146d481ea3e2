/*
 * Keeps the process-wide map from class names to host classes, guarded by one mutex. The host
 * fills it through registerClass; look-ups hand out shared pointers, so a class found stays alive
 * for its user even after it is unregistered.
 */
#include "platform/hostclass/HostClass.h"

#include "platform/hostclass/ExceptionTracker.h"

#include <map>
#include <mutex>

namespace zvplatform {
namespace hostclass {

namespace {
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<HostClass>> classes;
};

Registry& registry() {
    // Never destroyed: look-ups may come from threads still running at exit.
    static Registry* instance = new Registry;
    return *instance;
}
} // namespace

HostClass::~HostClass() = default;
ExceptionParameter::~ExceptionParameter() = default;
ExceptionTracker::~ExceptionTracker() = default;

// Registering a name again replaces the earlier entry.
void registerClass(const std::string& name, std::shared_ptr<HostClass> hostClass) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.classes[name] = std::move(hostClass);
}

void unregisterClass(const std::string& name) {
    // Declared before the lock because locals are destroyed in reverse order. A destructor that
    // came back to the registry while the mutex was held would deadlock.
    std::shared_ptr<HostClass> removed;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.classes.find(name);
    if (it == r.classes.end()) return;
    removed = std::move(it->second); // destroyed after the lock is let go
    r.classes.erase(it);
}

std::shared_ptr<HostClass> lookupClass(const char* name) {
    // A null name would be undefined behaviour when turned into the map's std::string key.
    if (!name) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.classes.find(name);
    return it == r.classes.end() ? nullptr : it->second;
}

} // namespace hostclass
} // namespace zvplatform
