/*
 * Connects the payment SDK with the callbacks registered here. Init hands the SDK small stateless
 * delegates, which turn its products, errors and dictionaries into texts and pass them to the
 * MacIAPWrapper singleton; that calls the callback registered for the report. HTTP requests go the
 * same way to the network delegate, and the answer returns through a completion that builds the
 * SDK's error object. The registrations are the shared state: they are taken under mutex_ and used
 * after it is released, so a callback may itself change registrations. A report without a callback
 * is dropped, so callbacks should be registered before Init.
 */
#include "mac_iap_wrapper/mac_iap_wrapper.h"

#include <cmath>
#include <unordered_set>
#include <utility>

#include "platform/hostlog/HostLog.h"
#include "platform/payment/PaymentSdk.h"

namespace pay = zvplatform::payment;

const char kNoNetworkDelegateError[] = "no network delegate";

// Cuts at whichever of '?' and '#' comes first: "pay/list?id=7#top" and "pay/list#top" both become
// "pay/list?...". What stands before the cut, the path included, is still logged.
std::string RedactUrlForLog(const std::string& url) {
  size_t cut = url.find_first_of("?#");
  if (cut == std::string::npos) return url;
  return url.substr(0, cut) + "?...";
}

std::string SizeForLog(const std::string& text) {
  return "(" + std::to_string(text.size()) + " bytes)";
}

namespace {

// Walks nested objects and arrays recursively and stops at the first NaN or infinity. Texts,
// booleans and nulls pass.
bool AllNumbersFinite(const Json::Value& value) {
  if (value.isDouble()) return std::isfinite(value.asDouble());
  if (value.isObject() || value.isArray()) {
    for (const auto& member : value) {
      if (!AllNumbersFinite(member)) return false;
    }
  }
  return true;
}

// Pretty-printed JSON text of a dictionary; empty when it cannot be written.
std::string DictionaryToJson(const pay::Dictionary& dictionary) {
  const char* problem = nullptr;
  // Only an object or an array may be the top level. The checks run before writing because NaN and
  // infinity have no JSON form. An empty object still gives "{}" and a line break, so an empty
  // result means that the dictionary was refused.
  if (!dictionary.isObject() && !dictionary.isArray()) {
    problem = "Invalid top-level type in JSON write";
  } else if (!AllNumbersFinite(dictionary)) {
    problem = "Invalid number value in JSON write";
  }
  if (problem) {
    HOSTLOG(ERROR) << "Got an error: " << problem;
    return std::string();
  }
  return Json::StyledWriter().write(dictionary);
}

// A null error gives an empty text, which is how the callbacks learn that there was no error.
std::string ErrorText(const pay::PayErrorRef& error) {
  return error ? error->localizedDescription() : std::string();
}

// Holds no state of its own: each order report is turned into texts and passed to the singleton,
// so several instances can be registered with the SDK. A null product arrives as an empty text.
class WZIAPStoreDelegateImpl : public pay::WZIAPStoreDelegate {
 public:
  void didFinishProductOrder(const pay::ProductRef& product, int64_t resultType,
                             const pay::PayErrorRef& error) override {
    std::string product_text = product ? product->toJSONString() : std::string();
    std::string error_text = ErrorText(error);
    HOSTLOG(INFO) << "[MacIAPWrapper] MacIAPWrapper didFinishProductOrder "
                  << SizeForLog(product_text) << " resultType " << resultType << " error "
                  << error_text;
    // The callbacks take an int, so the 64-bit result type is narrowed here; the log line above
    // shows it in full.
    MacIAPWrapper::GetInstance()->OnFinishProductOrderCallback(
        product_text, static_cast<int>(resultType), error_text);
  }

  void didFinishProductOrderInBack(const pay::ProductRef& product, int64_t resultType,
                                   const pay::PayErrorRef& error) override {
    std::string product_text = product ? product->toJSONString() : std::string();
    std::string error_text = ErrorText(error);
    HOSTLOG(INFO) << "[MacIAPWrapper] MacIAPWrapper didFinishProductOrder "
                  << SizeForLog(product_text) << " resultType " << resultType << " error "
                  << error_text;
    // Same conversion as in didFinishProductOrder, but delivered to a callback slot of its own, so
    // that a receiver can tell the two kinds of report apart.
    MacIAPWrapper::GetInstance()->OnFinishProductOrderInbackCallback(
        product_text, static_cast<int>(resultType), error_text);
  }

  // Accepts whatever product id it is asked about; the id is only logged.
  bool shouldHandleProduct(const std::string& productId) override {
    HOSTLOG(INFO) << "[MacIAPWrapper] should handle product " << productId;
    return true;
  }

  std::string businessIdentify(const std::string& value) override {
    HOSTLOG(ERROR) << "[MacIAPWrapper] MacIAPWrapper businessIdentify " << value;
    return std::string();
  }
};

class WZPayMonitorImpl : public pay::WZPayMonitorProtocol {
 public:
  void trackService(const std::string& name, const pay::Dictionary& metric,
                    const pay::Dictionary& category, const pay::Dictionary& extra) override {
    // Each dictionary is converted separately. One that cannot be written becomes an empty text,
    // and the report is still delivered with the other two.
    std::string metric_text = DictionaryToJson(metric);
    std::string category_text = DictionaryToJson(category);
    std::string extra_text = DictionaryToJson(extra);
    HOSTLOG(ERROR) << "[MacIAPWrapper] MacIAPWrapper trackService " << name << " metric "
                   << SizeForLog(metric_text) << " category " << SizeForLog(category_text)
                   << " extra " << SizeForLog(extra_text);
    MacIAPWrapper::GetInstance()->OnTrackService(name, metric_text, category_text, extra_text);
  }
};

// Passes SDK events on to OnTriigerEvent. An event whose parameters cannot be written is still
// sent, with an empty parameter text.
class WZPayTrackerImpl : public pay::WZPayTrackerProtocol {
 public:
  void event(const std::string& event, const pay::Dictionary& params) override {
    std::string params_text = DictionaryToJson(params);
    HOSTLOG(INFO) << "[MacIAPWrapper] MacIAPWrapper event " << event << " params "
                  << SizeForLog(params_text);
    MacIAPWrapper::GetInstance()->OnTriigerEvent(event, params_text);
  }
};

// Lets the SDK's HTTP requests run through the registered NetworkDelegate. The two flags on common
// parameters and bio information are not passed on, so the delegate cannot see them.
class WZPayNetImpl : public pay::WZPayNetProtocol {
 public:
  std::shared_ptr<pay::WZPayNetHttpTask> startRequestWithUrl(
      const std::string& url, uint64_t requestType, const pay::Dictionary& requestParams,
      bool /*needCommonParams*/, const pay::Dictionary& headerFields, bool /*needBioInfo*/,
      pay::WZPayNetCallback callback) override {
    // Request types 0 and 1 become "get", 2 and above "post". The type is unsigned, so there is no
    // negative case.
    std::string method = requestType < 2 ? "get" : "post";
    std::string params = DictionaryToJson(requestParams);
    std::string headers = DictionaryToJson(headerFields);
    HOSTLOG(INFO) << "[MacIAPWrapper] MacIAPWrapper startRequestWithUrl " << RedactUrlForLog(url)
                  << " request_params " << SizeForLog(params) << " request_header "
                  << SizeForLog(headers) << " " << method;
    // The lambda owns copies of the callback and the URL because the answer may come after this
    // method has returned and its reference parameters are gone. Without a network delegate it
    // runs before this method returns.
    MacIAPWrapper::GetInstance()->StartRequestWithUrl(
        url, params, headers, method,
        [callback = std::move(callback), url](const std::string& response,
                                              const std::string& error) {
          HOSTLOG(INFO) << "[MacIAPWrapper] MacIAPWrapper OnRequest Response "
                        << SizeForLog(response);
          pay::PayErrorRef error_object;
          // The SDK sees success as a null error object, so one is made only for a non-empty error
          // text. It carries the request's URL, the code 0 and that text.
          if (!error.empty())
            error_object = std::make_shared<pay::PayError>(pay::PayError{url, 0, error});
          // The SDK's callback takes the error first and the response second, the reverse of
          // NetworkDelegate::Completion.
          if (callback) callback(error_object, response);
        });
    // No task object is made, so the SDK gets no handle on the request; the result reaches it only
    // through the callback.
    return nullptr;
  }
};

// The accessors return null for a value the product lacks, and its key is then left out rather
// than set to an empty text. Readers should look a key up before using it.
MacIAPWrapper::ProductMap ProductToMap(const pay::WZIAPProduct& product) {
  MacIAPWrapper::ProductMap map;
  if (const std::string* id = product.productIdentifier()) {
    HOSTLOG(INFO) << "[MacIAPWrapper] productIdentifier " << *id;
    map["productIdentifier"] = *id;
  }
  if (const std::string* currency = product.currencyCode()) {
    HOSTLOG(INFO) << "[MacIAPWrapper] currencyCode " << SizeForLog(*currency);
    map["currencyCode"] = *currency;
  }
  if (const std::string* locale = product.localeIdentifier()) {
    HOSTLOG(INFO) << "[MacIAPWrapper] localeIdentifier " << SizeForLog(*locale);
    map["localeIdentifier"] = *locale;
  }
  if (const std::string* country = product.countryCode()) {
    HOSTLOG(INFO) << "[MacIAPWrapper] countryCode " << SizeForLog(*country);
    map["countryCode"] = *country;
  }
  for (const auto& [key, value] : map) {
    HOSTLOG(INFO) << "[MacIAPWrapper] MacIAPWrapper PreFetchProductInfo " << key << " "
                  << SizeForLog(value);
  }
  return map;
}

}  // namespace

// Swaps the new registration into the slot under the lock; the old one leaves in the parameter and
// is destroyed after the inner block. Destroying it under the lock could deadlock: the release of
// a captured object may call back into this class, and mutex_ is not recursive.
template <typename Callback>
void MacIAPWrapper::Replace(Registration<Callback>& slot, Registration<Callback> registration) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(slot, registration);
  }
  // The replaced one is destroyed here, outside the lock.
}

MacIAPWrapper* MacIAPWrapper::GetInstance() {
  // Initialisation of a local static is thread-safe, so threads that race to make the first call
  // get the same object.
  static MacIAPWrapper* instance = new MacIAPWrapper();
  return instance;
}

// The monitor, tracker, network and store delegates are set before startupService, so that
// whatever the SDK reports while starting already has a receiver. The config host and the
// application information follow after the start.
void MacIAPWrapper::Init(const std::string& app_name, const std::string& app_id,
                         const std::string& device_id, const std::string& config_host) {
  HOSTLOG(INFO) << "[MacIAPWrapper] MacIAPWrapper init";
  pay::WZPayMonitor::shared()->setMonitorDelegate(std::make_shared<WZPayMonitorImpl>());
  pay::WZPayTracker::shared()->setTrackerDelegate(std::make_shared<WZPayTrackerImpl>());
  pay::WZPayNet::shared()->setNetImp(std::make_shared<WZPayNetImpl>());
  pay::WZIAPStoreManager* store = pay::WZIAPStoreManager::shareInstance();
  store->addWZIAPStoreDelegate(std::make_shared<WZIAPStoreDelegateImpl>());
  store->startupService();
  pay::WZPayBizParam::shared()->setConfigHost(config_host);
  std::shared_ptr<pay::WZPayAppInfoConfig> config = pay::WZPayAppInfoConfig::create();
  config->setAppName(app_name);
  config->setAppId(app_id);
  // Captures the device id by value: the SDK keeps this function and may call it after Init has
  // returned, when the reference parameter is no longer valid.
  config->setDeviceIDBlock([device_id] {
    HOSTLOG(ERROR) << "[MacIAPWrapper] MacIAPWrapper init with did";
    return device_id;
  });
  pay::WZPayBizParam::shared()->setupAppInfoConfig(std::move(config));
}

// Copies the ids into the unordered set the SDK takes and moves the completion into the SDK's
// callback, which converts products and error to plain texts. The completion runs on the thread
// where the SDK calls back, with mutex_ not held by this code.
void MacIAPWrapper::PreFetchProduct(const std::set<std::string>& ids,
                                    PreFetchCompletion completion) {
  HOSTLOG(INFO) << "[MacIAPWrapper] MacIAPWrapper PreFetchProduct";
  std::unordered_set<std::string> identifiers;
  identifiers.reserve(ids.size());
  for (const auto& id : ids) {
    HOSTLOG(INFO) << "[MacIAPWrapper] MacIAPWrapper add identifiers " << id;
    identifiers.insert(id);
  }
  pay::WZIAPStoreManager::shareInstance()->preFetchProducts(
      identifiers,
      [completion = std::move(completion)](const std::shared_ptr<const pay::ProductList>& products,
                                           const pay::PayErrorRef& error) {
        HOSTLOG(INFO) << "[MacIAPWrapper] MacIAPWrapper PreFetchProductCallback";
        std::string error_text;
        if (error) {
          error_text = error->localizedDescription();
        } else {
          HOSTLOG(INFO) << "[MacIAPWrapper] MacIAPWrapper PreFetchProductCallback without error";
        }
        std::vector<ProductMap> list;
        // Products and error are handled independently: a null list gives the completion an empty
        // vector, with or without an error text.
        if (products) {
          HOSTLOG(INFO) << "[MacIAPWrapper] MacIAPWrapper PreFetchProductCallback products count "
                        << products->size();
          for (const auto& product : *products) {
            // Null entries are skipped, so the completion may get fewer products than the count
            // logged above: three entries with one null deliver two.
            if (product) list.push_back(ProductToMap(*product));
          }
        }
        if (completion) {
          completion(list, error_text);
        } else {
          HOSTLOG(ERROR)
              << "[MacIAPWrapper] MacIAPWrapper PreFetchProductCallback callback is null";
        }
      });
}

void MacIAPWrapper::StartIAPWithParams(const std::map<std::string, std::string>& params) {
  // Starting from objectValue makes an empty map an empty JSON object instead of null. Values stay
  // texts: "1" is passed as a string, not as a number.
  pay::Dictionary dictionary(Json::objectValue);
  for (const auto& [key, value] : params) dictionary[key] = value;
  pay::WZIAPStoreManager::shareInstance()->startIAPWithParams(dictionary);
}

// Only a weak reference is kept, so the caller must keep the delegate alive. Once it is gone,
// requests fail as if none had been registered.
void MacIAPWrapper::SetNetworkDelegate(std::weak_ptr<NetworkDelegate> delegate, const void* owner) {
  Replace(network_delegate_, {std::move(delegate), owner});
}

// An empty callback switches the reports off. A handler that copied the previous callback before
// the swap may still call it after this returns, so what it uses must outlive that call.
void MacIAPWrapper::SetEventCallback(EventCallback callback, const void* owner) {
  Replace(event_callback_, {std::move(callback), owner});
}

void MacIAPWrapper::SetTrackServiceCallback(TrackServiceCallback callback, const void* owner) {
  Replace(track_callback_, {std::move(callback), owner});
}

void MacIAPWrapper::SetFinishProductOrderCallback(FinishProductOrderCallback callback,
                                                  const void* owner) {
  Replace(order_callback_, {std::move(callback), owner});
}

void MacIAPWrapper::SetFinishProductOrderInbackCallback(FinishProductOrderCallback callback,
                                                        const void* owner) {
  Replace(inback_order_callback_, {std::move(callback), owner});
}

void MacIAPWrapper::ClearRegistrationsOf(const void* owner) {
  // Null is the tag of registrations made without an owner; going on would drop those of unrelated
  // callers.
  if (!owner) return;
  // Destroyed outside the lock: a callback's captures may do work on release.
  Registration<std::weak_ptr<NetworkDelegate>> delegate;
  Registration<EventCallback> event;
  Registration<TrackServiceCallback> track;
  Registration<FinishProductOrderCallback> order;
  Registration<FinishProductOrderCallback> inback;
  // Declared after the five holders and therefore destroyed before them: the mutex is already free
  // when the withdrawn callbacks are released. Moving this line above them would undo that.
  std::lock_guard<std::mutex> lock(mutex_);
  // The swap leaves an empty callback and a null owner in the slot. Slots are compared one by one,
  // so if A registered an event callback and B has since replaced it, clearing A leaves B's in
  // place.
  if (network_delegate_.owner == owner) std::swap(delegate, network_delegate_);
  if (event_callback_.owner == owner) std::swap(event, event_callback_);
  if (track_callback_.owner == owner) std::swap(track, track_callback_);
  if (order_callback_.owner == owner) std::swap(order, order_callback_);
  if (inback_order_callback_.owner == owner) std::swap(inback, inback_order_callback_);
}

void MacIAPWrapper::StartRequestWithUrl(const std::string& url, const std::string& params,
                                        const std::string& headers, const std::string& method,
                                        NetworkDelegate::Completion completion) {
  std::shared_ptr<NetworkDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Turns the weak reference into a shared one, which keeps the delegate alive through the call
    // below even if its owner lets go meanwhile. An expired delegate gives null here.
    delegate = network_delegate_.callback.lock();
  }
  if (!delegate) {
    HOSTLOG(ERROR) << "[MacIAPWrapper] MacIAPWrapper StartRequestWithUrl no delegate";
    // Runs on the caller's thread before this method returns, so a caller must be ready for its
    // completion at that point.
    if (completion) completion(std::string(), kNoNetworkDelegateError);
    return;
  }
  // Called without the lock, so the delegate may complete at once or change registrations from
  // inside the call.
  delegate->StartRequestWithUrl(url, params, headers, method, std::move(completion));
}

void MacIAPWrapper::OnFinishProductOrderCallback(const std::string& product, int result_type,
                                                 const std::string& error) {
  HOSTLOG(INFO) << "[MacIAPWrapper] OnFinishProductOrderCallback " << SizeForLog(product)
                << " resultType " << result_type << " error " << error;
  FinishProductOrderCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy holds its own captures, so replacing or clearing the slot on another thread does
    // not destroy what the running callback uses.
    callback = order_callback_.callback;
  }
  if (callback) callback(product, result_type, error);
}

void MacIAPWrapper::OnFinishProductOrderInbackCallback(const std::string& product, int result_type,
                                                       const std::string& error) {
  HOSTLOG(INFO) << "[MacIAPWrapper] OnFinishProductOrderInbackCallback " << SizeForLog(product)
                << " resultType " << result_type << " error " << error;
  FinishProductOrderCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reads the slot set by SetFinishProductOrderInbackCallback; a callback registered only for
    // the other order reports is not used as a substitute.
    callback = inback_order_callback_.callback;
  }
  if (callback) callback(product, result_type, error);
}

void MacIAPWrapper::OnTriigerEvent(const std::string& event, const std::string& params) {
  HOSTLOG(INFO) << "[MacIAPWrapper] OnTriigerEvent " << event << " params " << SizeForLog(params);
  EventCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = event_callback_.callback;
  }
  // Runs on the thread that reported the event, so a slow callback holds up that thread but not
  // other users of mutex_.
  if (callback) callback(event, params);
}

void MacIAPWrapper::OnTrackService(const std::string& name, const std::string& metric,
                                   const std::string& category, const std::string& extra) {
  TrackServiceCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = track_callback_.callback;
  }
  // The three JSON texts are passed on unchanged; any of them may be empty when its dictionary
  // could not be written.
  if (callback) callback(name, metric, category, extra);
}
