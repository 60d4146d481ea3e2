// Stand-in for the payment SDK: the store manager with its delegates, the
// network, tracker and monitor singletons with theirs, the business-parameter
// and application-information records, products and errors.
//
// Everything the SDK reports to its delegates (query answers, order results,
// events, metrics, HTTP requests) is called on the SDK's own thread. The
// singletons hold the delegates they are given (strongly) and live for the
// whole process. The "stand-in controls" of each class let a test play the
// store's side: set what a query answers, emit results, issue requests.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace zvplatform::payment {

// A dictionary of the SDK's object model: a JSON object; null stands for nil.
using Dictionary = Json::Value;

struct PayError {
  std::string domain;
  int64_t code = 0;
  std::string description;

  const std::string& localizedDescription() const { return description; }
};
using PayErrorRef = std::shared_ptr<const PayError>;

class WZIAPProduct {
 public:
  // `properties`: an object of string members.
  explicit WZIAPProduct(Json::Value properties);

  // Each null when the product has no such property (nil).
  const std::string* productIdentifier() const { return Property("productIdentifier"); }
  const std::string* currencyCode() const { return Property("currencyCode"); }
  const std::string* localeIdentifier() const { return Property("localeIdentifier"); }
  const std::string* countryCode() const { return Property("countryCode"); }

  // All properties as compact JSON.
  std::string toJSONString() const;

 private:
  const std::string* Property(const char* name) const;

  Json::Value properties_;
  std::map<std::string, std::string> strings_;
};
using ProductRef = std::shared_ptr<const WZIAPProduct>;
using ProductList = std::vector<ProductRef>;

class WZIAPStoreDelegate {
 public:
  virtual ~WZIAPStoreDelegate();
  virtual void didFinishProductOrder(const ProductRef& product, int64_t resultType,
                                     const PayErrorRef& error) = 0;
  virtual void didFinishProductOrderInBack(const ProductRef& product, int64_t resultType,
                                           const PayErrorRef& error) = 0;
  virtual bool shouldHandleProduct(const std::string& productId) = 0;
  virtual std::string businessIdentify(const std::string& value) = 0;
};

// Answer of a product query: the products (null for nil) and the error (null
// for none).
using PreFetchCompletion = std::function<void(const std::shared_ptr<const ProductList>& products,
                                              const PayErrorRef& error)>;

class WZIAPStoreManager {
 public:
  static WZIAPStoreManager* shareInstance();

  void addWZIAPStoreDelegate(std::shared_ptr<WZIAPStoreDelegate> delegate);
  void startupService();
  // Answers on the SDK thread with the catalogue's products whose identifier
  // is in `identifiers` (catalogue order), or with nil and the query error
  // when one is set.
  void preFetchProducts(const std::unordered_set<std::string>& identifiers,
                        PreFetchCompletion completion);
  // `params`: an object of string members. Recorded as a started purchase.
  void startIAPWithParams(const Dictionary& params);

  // Stand-in controls.
  void setCatalogue(ProductList products);
  void setQueryError(PayErrorRef error);
  // Identifiers of the last query, sorted; empty before the first one.
  std::vector<std::string> lastQueryIdentifiers() const;
  int queryCount() const;
  std::vector<Dictionary> purchases() const;
  size_t storeDelegateCount() const;
  int startupCount() const;
  // On the SDK thread, hands the catalogue product `productId` (nil when null
  // or unknown) to every store delegate, then calls `done`.
  void emitOrderResult(std::shared_ptr<const std::string> productId, int64_t resultType,
                       PayErrorRef error, bool inBack, std::function<void()> done);
  // The delegates' answers, in the order they were added.
  std::vector<bool> askShouldHandleProduct(const std::string& productId);
  std::vector<std::string> askBusinessIdentify(const std::string& value);

 private:
  WZIAPStoreManager() = default;
  std::vector<std::shared_ptr<WZIAPStoreDelegate>> Delegates() const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<WZIAPStoreDelegate>> delegates_;
  int startups_ = 0;
  ProductList catalogue_;
  PayErrorRef query_error_;
  std::set<std::string> last_query_;
  int queries_ = 0;
  std::vector<Dictionary> purchases_;
};

class WZPayMonitorProtocol {
 public:
  virtual ~WZPayMonitorProtocol();
  virtual void trackService(const std::string& name, const Dictionary& metric,
                            const Dictionary& category, const Dictionary& extra) = 0;
};

class WZPayMonitor {
 public:
  static WZPayMonitor* shared();
  void setMonitorDelegate(std::shared_ptr<WZPayMonitorProtocol> delegate);

  // Stand-in control: reports a metric on the SDK thread, then calls `done`.
  void emitTrackService(std::string name, Dictionary metric, Dictionary category, Dictionary extra,
                        std::function<void()> done);

 private:
  WZPayMonitor() = default;
  std::mutex mutex_;
  std::shared_ptr<WZPayMonitorProtocol> delegate_;
};

class WZPayTrackerProtocol {
 public:
  virtual ~WZPayTrackerProtocol();
  virtual void event(const std::string& event, const Dictionary& params) = 0;
};

class WZPayTracker {
 public:
  static WZPayTracker* shared();
  void setTrackerDelegate(std::shared_ptr<WZPayTrackerProtocol> delegate);

  // Stand-in control: reports an event on the SDK thread, then calls `done`.
  void emitEvent(std::string event, Dictionary params, std::function<void()> done);

 private:
  WZPayTracker() = default;
  std::mutex mutex_;
  std::shared_ptr<WZPayTrackerProtocol> delegate_;
};

class WZPayNetHttpTask;

// The SDK's callback of an HTTP request: (error or null, response).
using WZPayNetCallback = std::function<void(const PayErrorRef& error, const std::string& response)>;

class WZPayNetProtocol {
 public:
  virtual ~WZPayNetProtocol();
  virtual std::shared_ptr<WZPayNetHttpTask> startRequestWithUrl(
      const std::string& url, uint64_t requestType, const Dictionary& requestParams,
      bool needCommonParams, const Dictionary& headerFields, bool needBioInfo,
      WZPayNetCallback callback) = 0;
};

class WZPayNet {
 public:
  static WZPayNet* shared();
  void setNetImp(std::shared_ptr<WZPayNetProtocol> imp);

  // Stand-in control: asks the network implementation, on the SDK thread, to
  // perform a request. Without one, `callback` gets an error of domain
  // "WZPayNet".
  void issueRequest(std::string url, uint64_t requestType, Dictionary params, Dictionary headers,
                    WZPayNetCallback callback);

 private:
  WZPayNet() = default;
  std::mutex mutex_;
  std::shared_ptr<WZPayNetProtocol> imp_;
};

class WZPayAppInfoConfig {
 public:
  static std::shared_ptr<WZPayAppInfoConfig> create();

  void setAppName(std::string name);
  void setAppId(std::string id);
  void setDeviceIDBlock(std::function<std::string()> block);

  std::string appName() const;
  std::string appId() const;
  // Runs the device-id block; empty without one.
  std::string deviceID() const;

 private:
  mutable std::mutex mutex_;
  std::string app_name_;
  std::string app_id_;
  std::function<std::string()> device_id_block_;
};

class WZPayBizParam {
 public:
  static WZPayBizParam* shared();

  void setConfigHost(std::string host);
  void setupAppInfoConfig(std::shared_ptr<WZPayAppInfoConfig> config);

  std::string configHost() const;
  std::shared_ptr<WZPayAppInfoConfig> appInfoConfig() const;

 private:
  WZPayBizParam() = default;
  mutable std::mutex mutex_;
  std::string config_host_;
  std::shared_ptr<WZPayAppInfoConfig> app_info_;
};

}  // namespace zvplatform::payment
