/*
 * Installs creators for fake loader components during static initialisation and implements the
 * longer methods of those fakes. When the singletons holder calls a creator, the fake is returned
 * to it and its address is also left in fakes(), where tests reach it. Logged calls become text
 * entries in the one callLog(), so their order can be compared across components. Cache registries
 * made here are only small tokens carrying a mode, which registryMode reads back.
 */
#include "tests/loader/FakeComponents.h"

#include <cstdlib>
#include <cstring>

#include "loader/core/MDLSingletonsHolder.h"

namespace zvtest {

void CallLog::add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(call);
}

std::vector<std::string> CallLog::take() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> calls;
    // Swapping under the lock hands over the entries and empties the log in one step, so an entry
    // added by another thread lands either in this result or in the next one, never in both.
    calls.swap(mCalls);
    return calls;
}

std::vector<std::string> CallLog::snapshot() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

CallLog& callLog() {
    // Allocated once and not destroyed, so threads or static objects still logging while the
    // process exits find it alive.
    static CallLog* log = new CallLog();
    return *log;
}

Fakes& fakes() {
    static Fakes* instance = new Fakes();
    return *instance;
}

void FakeTaskFactory::open(bool sync) {
    callLog().add(std::string("taskFactory.open(") + (sync ? "sync" : "async") + ")");
    // getEventQueue gives out the raw pointer of this queue, so one fetched earlier dangles after
    // close or another open.
    mQueue.reset(new MDLTimedEventQueue(true, "tf"));
}

void FakeTaskFactory::close() {
    callLog().add("taskFactory.close");
    mQueue.reset();
}

void FakeTaskFactory::resumeTask(const char* key, long long off) {
    callLog().add("taskFactory.resumeTask(" + std::string(key ? key : "") + "," + std::to_string(off) + ")");
}

int FakeTaskFactory::getWorkingTaskNum(int kind, const std::string& key) {
    callLog().add("taskFactory.getWorkingTaskNum(" + std::to_string(kind) + "," + key + ")");
    return workingTasks.load();
}

void FakeTaskFactory::setTaskEventListener(MDLTaskEventListener*) { callLog().add("taskFactory.setTaskEventListener"); }

void FakeNetWorkManager::preConnectByHost(const char* host, int port, int a, int b, PreConnectTyep type,
                                          const char* text) {
    // Only text may be null and is then logged as "null"; host goes straight into a std::string
    // and must not be.
    callLog().add("network.preConnectByHost(" + std::string(host) + "," + std::to_string(port) + "," +
                  std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(static_cast<int>(type)) + "," +
                  (text ? text : "null") + ")");
}

void FakeNetWorkManager::setDNSInfo(const char* host, const char* ips, long long expire, int type) {
    callLog().add("network.setDNSInfo(" + std::string(host) + "," + ips + "," + std::to_string(expire) + "," +
                  std::to_string(type) + ")");
}

int FakeNetWorkManager::onCellularUp(long long netId, int) {
    callLog().add("network.onCellularUp(" + std::to_string(netId) + ")");
    return 7;
}

void FakeNetWorkManager::updateAccessType(int accessType) {
    callLog().add("network.updateAccessType(" + std::to_string(accessType) + ")");
}

void FakeNetWorkManager::updateNetReachStatus(int reachability) {
    callLog().add("network.updateNetReachStatus(" + std::to_string(reachability) + ")");
}

void FakeFileManager::setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> r) {
    callLog().add("files.setFileCacheMgrPtr(" + std::to_string(registryMode(r)) + ")");
    registry = r;
}

void FakeFileManager::clearAllCache_l(bool force) {
    callLog().add(std::string("files.clearAllCache_l(") + (force ? "true" : "false") + ")");
}

void FakeFileManager::removeCacheFile(const char* key) { callLog().add("files.removeCacheFile(" + std::string(key) + ")"); }

// The string comes from strdup, so whoever takes it must release it with free. Key "ck" gives
// "files:ck".
char* FakeFileManager::getCacheFileInfo(const char* key) { return strdup((std::string("files:") + key).c_str()); }

char* FakeFileManager::getCacheFileInfo(const char* key, const char* path) {
    return strdup((std::string("files:") + key + "@" + path).c_str());
}

namespace {

// Registries are never dereferenced by the loader core: an int carries the mode.
struct RegistryToken {
    int mode;
};

} // namespace

std::shared_ptr<CFileCacheMgr> FakeStorageModule::createFileCacheMgr(int mode) {
    callLog().add("storage.createFileCacheMgr(" + std::to_string(mode) + ")");
    auto token = std::make_shared<RegistryToken>(RegistryToken{mode});
    // The aliasing constructor shares ownership with the token but points at it as a
    // CFileCacheMgr. The last release therefore destroys a RegistryToken, and no CFileCacheMgr
    // destructor runs on memory that does not hold one.
    lastRegistry = std::shared_ptr<CFileCacheMgr>(token, reinterpret_cast<CFileCacheMgr*>(token.get()));
    lastMode = mode;
    return lastRegistry;
}

int registryMode(const std::shared_ptr<CFileCacheMgr>& registry) {
    // Works only for null or a registry made by createFileCacheMgr above, because the cast takes
    // the pointee for a token. A registry made with mode 2 gives 2, null gives -1.
    return registry ? reinterpret_cast<const RegistryToken*>(registry.get())->mode : -1;
}

void FakeStorageModule::setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) {
    callLog().add("storage.setFileCacheMgrPtr(" + std::to_string(registryMode(registry)) + ")");
}

long long FakeStorageModule::stoGetCacheEndOff(const char* key, const char* path, long long off, bool quick) {
    callLog().add("storage.stoGetCacheEndOff(" + std::string(key) + "," + (path ? path : "null") + "," +
                  std::to_string(off) + "," + (quick ? "quick" : "full") + ")");
    // Differs from the file manager's two answers, so the number tells which fake was asked: for
    // offset 0 it is 1000 here, and 100 or 50 there.
    return off + 1000;
}

char* FakeStorageModule::stoGetCacheInfo(const char* key, const char* path, bool) {
    return strdup((std::string("storage:") + key + "@" + (path ? path : "null")).c_str());
}

void FakeRingBufferPool::preAllocBuffers(int n) { callLog().add("buffers.preAllocBuffers(" + std::to_string(n) + ")"); }

void FakeSocketTrainingCenter::updatePortrait(const char* json) {
    callLog().add("training.updatePortrait(" + std::string(json ? json : "") + ")");
}

namespace {

IMDLTaskFactory* createTaskFactory() { return fakes().taskFactory = new FakeTaskFactory(); }
IMDLNetWorkManager* createNetWorkManager() { return fakes().network = new FakeNetWorkManager(); }
IMDLFileManager* createFileManager(IMDLFileManager::Generation generation) {
    return fakes().files = new FakeFileManager(generation);
}
IMDLRingBufferPool* createRingBufferPool(int size) { return fakes().buffers = new FakeRingBufferPool(size); }
IMDLSocketTrainingCenter* createSocketTrainingCenter() { return fakes().training = new FakeSocketTrainingCenter(); }
// One module serves the whole process: later calls return the same object, unlike the creators
// above, which make a new fake on every call.
IMDLStorageModule* storageModule() {
    static FakeStorageModule* module = new FakeStorageModule();
    return fakes().storage = module;
}

// Before main: no test can have made the holder yet. Handed over the way the
// two subsystems will: each its own creators.
const bool gInstalled = [] {
    // Each set fills in only its own three creators, and the second is handed over only if the
    // first call returned true.
    MDLComponentCreators download;
    download.createTaskFactory = &createTaskFactory;
    download.createNetWorkManager = &createNetWorkManager;
    download.createSocketTrainingCenter = &createSocketTrainingCenter;
    MDLComponentCreators storage;
    storage.createFileManager = &createFileManager;
    storage.createRingBufferPool = &createRingBufferPool;
    storage.storageModule = &storageModule;
    return MDLSingletonsHolder::setComponentCreators(download) && MDLSingletonsHolder::setComponentCreators(storage);
}();

} // namespace

} // namespace zvtest
