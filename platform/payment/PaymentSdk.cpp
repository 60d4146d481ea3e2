/*
 * Plays the part of a payment SDK inside the process. Setters record state under each object's
 * mutex, while the fetch, emit and issue calls post a task to one shared worker thread, which
 * reads that state and calls the registered delegates. State is read when the task runs, not when
 * it is posted, so a setter called in between still takes effect. Delegates are copied out under
 * the lock and called after its release, which lets them call back into the same object. The store
 * manager's ask methods differ: they call the delegates on the caller's own thread.
 */
#include "platform/payment/PaymentSdk.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

namespace zvplatform::payment {
namespace {

// The SDK's own thread: runs posted work in order. Like the singletons, it is
// never torn down, so it may still be waiting when the process exits.
class SdkThread {
 public:
  // The worker starts with the first call. Initialization of a function-local static is
  // thread-safe, so concurrent first callers still share one thread.
  static SdkThread& Get() {
    static SdkThread* thread = new SdkThread();
    return *thread;
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    // Notified after the lock is released, so the worker does not wake only to block on the mutex.
    // One thread waits here, so one notification is enough.
    cv_.notify_one();
  }

 private:
  SdkThread() {
    // The queue, mutex and condition variable are already constructed when this body runs, so the
    // worker may use them at once.
    std::thread worker([this] { Run(); });
    // Destroying a joinable std::thread ends the process; detaching lets the local handle go out
    // of scope.
    worker.detach();
  }

  void Run() {
    // Linux accepts at most 15 characters for a thread name and rejects longer ones.
    pthread_setname_np(pthread_self(), "wzpay.sdk");
    for (;;) {
      // Declared inside the loop so that a finished task and everything it captured are destroyed
      // before the next wait.
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wakeups as well as tasks posted before the worker reached
        // the wait.
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs unlocked, so a task may post another one. A task must not throw, since nothing
      // catches it on this thread, and a slow one delays all those queued behind it.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// Calling an empty std::function throws, so this check is what lets callers leave out `done`.
void Done(const std::function<void()>& done) {
  if (done) done();
}

}  // namespace

WZIAPProduct::WZIAPProduct(Json::Value properties) : properties_(std::move(properties)) {
  // JsonCpp lists member names only for an object or null. Any other value leaves strings_ empty,
  // so every property lookup yields null.
  if (!properties_.isObject()) return;
  for (const auto& name : properties_.getMemberNames()) {
    const Json::Value& value = properties_[name];
    // Members of other types are left out of the lookups but stay in the JSON: with
    // {"countryCode": "US", "price": 3}, strings_ gets only countryCode, while toJSONString()
    // writes both.
    if (value.isString()) strings_[name] = value.asString();
  }
}

// The result points into strings_, so it must not outlive the product. A property that is present
// but empty gives a pointer to an empty string, not null.
const std::string* WZIAPProduct::Property(const char* name) const {
  auto it = strings_.find(name);
  return it == strings_.end() ? nullptr : &it->second;
}

std::string WZIAPProduct::toJSONString() const {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes JsonCpp write everything on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, properties_);
}

WZIAPStoreDelegate::~WZIAPStoreDelegate() = default;
WZPayMonitorProtocol::~WZPayMonitorProtocol() = default;
WZPayTrackerProtocol::~WZPayTrackerProtocol() = default;
WZPayNetProtocol::~WZPayNetProtocol() = default;

// ---- store manager

WZIAPStoreManager* WZIAPStoreManager::shareInstance() {
  // Never deleted, so tasks on the SDK thread can capture `this` without keeping the manager
  // alive.
  static WZIAPStoreManager* manager = new WZIAPStoreManager();
  return manager;
}

void WZIAPStoreManager::addWZIAPStoreDelegate(std::shared_ptr<WZIAPStoreDelegate> delegate) {
  // Keeping null out of the list lets the calling loops skip the check. Duplicates are kept: a
  // delegate added twice is called twice.
  if (!delegate) return;
  std::lock_guard<std::mutex> lock(mutex_);
  delegates_.push_back(std::move(delegate));
}

void WZIAPStoreManager::startupService() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++startups_;
}

void WZIAPStoreManager::preFetchProducts(const std::unordered_set<std::string>& identifiers,
                                         PreFetchCompletion completion) {
  // The ordered set is what makes lastQueryIdentifiers() come back sorted.
  std::set<std::string> ids(identifiers.begin(), identifiers.end());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the task is posted, so the count and identifiers are current as soon as the
    // call returns, even while the answer is pending. This must be a copy, because `ids` is moved
    // into the task below.
    last_query_ = ids;
    ++queries_;
  }
  SdkThread::Get().Post([this, ids = std::move(ids), completion = std::move(completion)] {
    std::shared_ptr<const ProductList> products;
    PayErrorRef error;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      error = query_error_;
      // With an error set, `products` stays null. Otherwise it is a list, possibly empty, so a
      // caller can tell "nothing matched" from a failure. With catalogue a, b, c and a query for
      // c, a, x, the answer is a, c.
      if (!error) {
        auto found = std::make_shared<ProductList>();
        for (const auto& product : catalogue_) {
          const std::string* id = product->productIdentifier();
          if (id && ids.count(*id)) found->push_back(product);
        }
        products = std::move(found);
      }
    }
    // Called after the lock is released, so the completion may start another query or change the
    // catalogue.
    if (completion) completion(products, error);
  });
}

void WZIAPStoreManager::startIAPWithParams(const Dictionary& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only recorded: no result follows by itself, and delegates hear of an order through
  // emitOrderResult().
  purchases_.push_back(params);
}

void WZIAPStoreManager::setCatalogue(ProductList products) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole catalogue. Entries must not be null, because the lookups dereference them
  // unchecked.
  catalogue_ = std::move(products);
}

void WZIAPStoreManager::setQueryError(PayErrorRef error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Null clears the error, and queries are answered from the catalogue again.
  query_error_ = std::move(error);
}

std::vector<std::string> WZIAPStoreManager::lastQueryIdentifiers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {last_query_.begin(), last_query_.end()};
}

int WZIAPStoreManager::queryCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

std::vector<Dictionary> WZIAPStoreManager::purchases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return purchases_;
}

size_t WZIAPStoreManager::storeDelegateCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegates_.size();
}

int WZIAPStoreManager::startupCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return startups_;
}

// Returns a snapshot whose shared pointers keep the delegates alive during the calls. A delegate
// added meanwhile is first called in the next round.
std::vector<std::shared_ptr<WZIAPStoreDelegate>> WZIAPStoreManager::Delegates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegates_;
}

void WZIAPStoreManager::emitOrderResult(std::shared_ptr<const std::string> productId,
                                        int64_t resultType, PayErrorRef error, bool inBack,
                                        std::function<void()> done) {
  SdkThread::Get().Post([this, productId = std::move(productId), resultType,
                         error = std::move(error), inBack, done = std::move(done)] {
    ProductRef product;
    if (productId) {
      // The lock must end with the lookup: Delegates() takes the same non-recursive mutex and
      // would deadlock under it. If two products share an identifier, the first in the catalogue
      // wins.
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& candidate : catalogue_) {
        const std::string* id = candidate->productIdentifier();
        if (id && *id == *productId) {
          product = candidate;
          break;
        }
      }
    }
    for (const auto& delegate : Delegates()) {
      if (inBack) {
        delegate->didFinishProductOrderInBack(product, resultType, error);
      } else {
        delegate->didFinishProductOrder(product, resultType, error);
      }
    }
    // Runs after the last delegate has returned, and also when there are none, so a caller can
    // wait on it.
    Done(done);
  });
}

std::vector<bool> WZIAPStoreManager::askShouldHandleProduct(const std::string& productId) {
  std::vector<bool> answers;
  // Called on the caller's thread with no lock held, so a delegate may run here while the SDK
  // thread is calling it too.
  for (const auto& delegate : Delegates())
    answers.push_back(delegate->shouldHandleProduct(productId));
  return answers;
}

std::vector<std::string> WZIAPStoreManager::askBusinessIdentify(const std::string& value) {
  std::vector<std::string> answers;
  for (const auto& delegate : Delegates()) answers.push_back(delegate->businessIdentify(value));
  return answers;
}

// ---- monitor and tracker

WZPayMonitor* WZPayMonitor::shared() {
  static WZPayMonitor* monitor = new WZPayMonitor();
  return monitor;
}

void WZPayMonitor::setMonitorDelegate(std::shared_ptr<WZPayMonitorProtocol> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Null removes the delegate; later metrics are then dropped, though their `done` still runs.
  delegate_ = std::move(delegate);
}

void WZPayMonitor::emitTrackService(std::string name, Dictionary metric, Dictionary category,
                                    Dictionary extra, std::function<void()> done) {
  SdkThread::Get().Post([this, name = std::move(name), metric = std::move(metric),
                         category = std::move(category), extra = std::move(extra),
                         done = std::move(done)] {
    std::shared_ptr<WZPayMonitorProtocol> delegate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // This copy keeps the delegate alive through the call even if another thread replaces it
      // meanwhile.
      delegate = delegate_;
    }
    if (delegate) delegate->trackService(name, metric, category, extra);
    Done(done);
  });
}

WZPayTracker* WZPayTracker::shared() {
  static WZPayTracker* tracker = new WZPayTracker();
  return tracker;
}

void WZPayTracker::setTrackerDelegate(std::shared_ptr<WZPayTrackerProtocol> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

void WZPayTracker::emitEvent(std::string event, Dictionary params, std::function<void()> done) {
  SdkThread::Get().Post(
      [this, event = std::move(event), params = std::move(params), done = std::move(done)] {
        std::shared_ptr<WZPayTrackerProtocol> delegate;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Read when the task runs, so an event posted before setTrackerDelegate() can still
          // reach the new delegate.
          delegate = delegate_;
        }
        if (delegate) delegate->event(event, params);
        Done(done);
      });
}

// ---- network

WZPayNet* WZPayNet::shared() {
  static WZPayNet* net = new WZPayNet();
  return net;
}

void WZPayNet::setNetImp(std::shared_ptr<WZPayNetProtocol> imp) {
  std::lock_guard<std::mutex> lock(mutex_);
  imp_ = std::move(imp);
}

void WZPayNet::issueRequest(std::string url, uint64_t requestType, Dictionary params,
                            Dictionary headers, WZPayNetCallback callback) {
  SdkThread::Get().Post([this, url = std::move(url), requestType, params = std::move(params),
                         headers = std::move(headers), callback = std::move(callback)] {
    std::shared_ptr<WZPayNetProtocol> imp;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      imp = imp_;
    }
    // The failure is reported from the SDK thread too, so `callback` does not run inside
    // issueRequest() on the caller's stack.
    if (!imp) {
      if (callback) {
        callback(std::make_shared<PayError>(PayError{"WZPayNet", -1, "no network implementation"}),
                 std::string());
      }
      return;
    }
    // Common parameters are always asked for and bio information never is. From here on, calling
    // `callback` is up to the implementation; the task handle it returns is dropped.
    imp->startRequestWithUrl(url, requestType, params, true, headers, false, callback);
  });
}

// ---- business parameters and application information

std::shared_ptr<WZPayAppInfoConfig> WZPayAppInfoConfig::create() {
  return std::make_shared<WZPayAppInfoConfig>();
}

void WZPayAppInfoConfig::setAppName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  app_name_ = std::move(name);
}

void WZPayAppInfoConfig::setAppId(std::string id) {
  std::lock_guard<std::mutex> lock(mutex_);
  app_id_ = std::move(id);
}

void WZPayAppInfoConfig::setDeviceIDBlock(std::function<std::string()> block) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_id_block_ = std::move(block);
}

std::string WZPayAppInfoConfig::appName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return app_name_;
}

std::string WZPayAppInfoConfig::appId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return app_id_;
}

std::string WZPayAppInfoConfig::deviceID() const {
  std::function<std::string()> block;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied out so that the block runs unlocked and may use this object itself. It runs again on
    // each call; nothing is cached.
    block = device_id_block_;
  }
  return block ? block() : std::string();
}

WZPayBizParam* WZPayBizParam::shared() {
  static WZPayBizParam* param = new WZPayBizParam();
  return param;
}

void WZPayBizParam::setConfigHost(std::string host) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_host_ = std::move(host);
}

void WZPayBizParam::setupAppInfoConfig(std::shared_ptr<WZPayAppInfoConfig> config) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The object is shared, not copied, so later changes to it show through appInfoConfig().
  app_info_ = std::move(config);
}

std::string WZPayBizParam::configHost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_host_;
}

std::shared_ptr<WZPayAppInfoConfig> WZPayBizParam::appInfoConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return app_info_;
}

}  // namespace zvplatform::payment
