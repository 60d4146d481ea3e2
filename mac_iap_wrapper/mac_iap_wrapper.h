// Process-wide bridge to the payment SDK: starts it, forwards product queries
// and purchases, and relays what the SDK reports (order results, events,
// metrics, HTTP requests) as UTF-8 texts to the callbacks registered here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Error text of a request that no relay could take.
extern const char kNoNetworkDelegateError[];

// Log form of a URL: the query (and fragment) become "?...".
std::string RedactUrlForLog(const std::string& url);

// Log form of a text whose value stays out of the logs: its size.
std::string SizeForLog(const std::string& text);

class NetworkDelegate {
 public:
  // (response, error); an empty error means success.
  using Completion = std::function<void(const std::string& response, const std::string& error)>;

  virtual ~NetworkDelegate() = default;
  // `params` and `headers` are JSON texts, `method` is "get" or "post".
  virtual void StartRequestWithUrl(const std::string& url, const std::string& params,
                                   const std::string& headers, const std::string& method,
                                   Completion completion) = 0;
};

// Callbacks and the network delegate may be replaced at any time from the
// script thread while SDK threads use them: they are kept under one mutex,
// copied under it and called outside it. Each registration may carry an owner
// tag so that its owner can withdraw exactly its own registrations.
class MacIAPWrapper {
 public:
  // "productIdentifier", "currencyCode", "localeIdentifier", "countryCode",
  // each present only when the product has it.
  using ProductMap = std::map<std::string, std::string>;
  using PreFetchCompletion =
      std::function<void(const std::vector<ProductMap>& products, const std::string& error)>;
  using EventCallback = std::function<void(const std::string& event, const std::string& params)>;
  using TrackServiceCallback =
      std::function<void(const std::string& name, const std::string& metric,
                         const std::string& category, const std::string& extra)>;
  using FinishProductOrderCallback =
      std::function<void(const std::string& product, int result_type, const std::string& error)>;

  // Never destroyed: SDK threads may call in until the process ends.
  static MacIAPWrapper* GetInstance();

  // Every call hands the SDK new delegate objects and one more store delegate.
  void Init(const std::string& app_name, const std::string& app_id, const std::string& device_id,
            const std::string& config_host);
  void PreFetchProduct(const std::set<std::string>& ids, PreFetchCompletion completion);
  void StartIAPWithParams(const std::map<std::string, std::string>& params);

  void SetNetworkDelegate(std::weak_ptr<NetworkDelegate> delegate, const void* owner = nullptr);
  void SetEventCallback(EventCallback callback, const void* owner = nullptr);
  void SetTrackServiceCallback(TrackServiceCallback callback, const void* owner = nullptr);
  void SetFinishProductOrderCallback(FinishProductOrderCallback callback,
                                     const void* owner = nullptr);
  void SetFinishProductOrderInbackCallback(FinishProductOrderCallback callback,
                                           const void* owner = nullptr);
  // Drops the callbacks and the network delegate still registered by `owner`.
  void ClearRegistrationsOf(const void* owner);

  // Forwards to the network delegate; without one, completes at once with
  // kNoNetworkDelegateError.
  void StartRequestWithUrl(const std::string& url, const std::string& params,
                           const std::string& headers, const std::string& method,
                           NetworkDelegate::Completion completion);
  void OnFinishProductOrderCallback(const std::string& product, int result_type,
                                    const std::string& error);
  void OnFinishProductOrderInbackCallback(const std::string& product, int result_type,
                                          const std::string& error);
  void OnTriigerEvent(const std::string& event, const std::string& params);
  void OnTrackService(const std::string& name, const std::string& metric,
                      const std::string& category, const std::string& extra);

 private:
  template <typename Callback>
  struct Registration {
    Callback callback;
    const void* owner = nullptr;
  };

  MacIAPWrapper() = default;
  template <typename Callback>
  void Replace(Registration<Callback>& slot, Registration<Callback> registration);

  std::mutex mutex_;
  Registration<std::weak_ptr<NetworkDelegate>> network_delegate_;
  Registration<EventCallback> event_callback_;
  Registration<TrackServiceCallback> track_callback_;
  Registration<FinishProductOrderCallback> order_callback_;
  Registration<FinishProductOrderCallback> inback_order_callback_;
};
