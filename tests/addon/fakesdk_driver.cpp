// Test-only addon that plays the payment SDK's side from scripts: it sets what
// product queries answer, emits order results, events and metrics from the
// SDK's thread, and issues HTTP requests to the application. Operations that
// go through the SDK's thread return promises settled once the SDK is done.
#include <json/json.h>
#include <napi.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/payment/PaymentSdk.h"

namespace pay = zvplatform::payment;

namespace {

// Settles a promise from any thread, once.
class Resolver {
 public:
  using MakeValue = std::function<Napi::Value(Napi::Env env)>;

  // Creates the promise and the thread-safe function that will settle it. If a Node-API call
  // fails, a JavaScript error is left pending and, in a build without C++ exceptions, null is
  // returned with *promise untouched, so callers test the result before starting SDK work.
  static std::shared_ptr<Resolver> Create(Napi::Env env, Napi::Promise* promise) {
    auto resolver = std::shared_ptr<Resolver>(new Resolver());
    napi_value js_promise = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &resolver->deferred_, &js_promise), nullptr);
    // No script function is attached, because CallJs does the settling itself. Queue size 0 means
    // unlimited, so a non-blocking call is not refused for a full queue. The initial thread count
    // of 1 is given back by the one release in Resolve; until then the function keeps the event
    // loop, and so a waiting script, alive.
    NAPI_THROW_IF_FAILED(env,
                         napi_create_threadsafe_function(
                             env, nullptr, nullptr, Napi::String::New(env, "fakesdk_resolve"), 0, 1,
                             nullptr, nullptr, nullptr, &Resolver::CallJs, &resolver->fn_),
                         nullptr);
    *promise = Napi::Promise(env, js_promise);
    return resolver;
  }

  // The first call queues the settlement and clears fn_; a later or concurrent one waits for the
  // lock, finds fn_ null and returns, so a deferred is not settled twice. It takes a function
  // instead of a value because script values can only be made on the script thread.
  void Resolve(MakeValue make_value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fn_) return;
    // The deferred is copied into the queued item so that CallJs needs nothing from the Resolver,
    // which may be destroyed before the item runs. An accepted item belongs to the queue and is
    // freed in CallJs; a refused one is still owned here and deleted.
    auto* data = new Pending{deferred_, std::move(make_value)};
    if (napi_call_threadsafe_function(fn_, data, napi_tsfn_nonblocking) != napi_ok) delete data;
    // Release mode lets the item queued just above run before the function is destroyed; abort
    // mode could discard it and leave the promise pending.
    napi_release_threadsafe_function(fn_, napi_tsfn_release);
    fn_ = nullptr;
  }

 private:
  struct Pending {
    napi_deferred deferred;
    MakeValue make_value;
  };

  Resolver() = default;

  static void CallJs(napi_env env, napi_value /*fn*/, void* /*context*/, void* data) {
    // Ownership is taken before env is tested: at teardown Node-API drains the queue with a null
    // env, when no script value may be made but the item must still be freed.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    if (env == nullptr) return;
    Napi::Value value = pending->make_value(Napi::Env(env));
    napi_resolve_deferred(env, pending->deferred, value);
  }

  // Guards fn_, which Resolve reads and clears on whichever thread calls it. Create fills both
  // handles before the object is shared, so it needs no lock.
  std::mutex mutex_;
  napi_deferred deferred_ = nullptr;
  napi_threadsafe_function fn_ = nullptr;
};

// The value for promises that only report completion; Done passes it to Resolve.
Napi::Value Undefined(Napi::Env env) { return env.Undefined(); }

// Returns false with a JavaScript error pending; the caller must then return to the script at
// once, without further Node-API work.
bool ParseDictionary(Napi::Env env, const Napi::Value& text, pay::Dictionary* out) {
  if (!text.IsString()) {
    Napi::TypeError::New(env, "dictionaries are given as JSON texts").ThrowAsJavaScriptException();
    return false;
  }
  Json::CharReaderBuilder builder;
  // Accepts NaN, Infinity and -Infinity, which standard JSON cannot express.
  builder["allowSpecialFloats"] = true;
  std::istringstream in(text.As<Napi::String>().Utf8Value());
  std::string errors;
  if (!Json::parseFromStream(builder, in, out, &errors)) {
    Napi::Error::New(env, "bad JSON: " + errors).ThrowAsJavaScriptException();
    return false;
  }
  return true;
}

// {domain, code, description} or null/undefined.
pay::PayErrorRef ToError(const Napi::Value& value) {
  // Undefined counts as no error too, so an omitted argument or a missing "error" property gives a
  // null reference.
  if (!value.IsObject()) return nullptr;
  Napi::Object object = value.As<Napi::Object>();
  auto error = std::make_shared<pay::PayError>();
  // Missing fields follow JavaScript conversion: for {code: 7}, domain and description become the
  // text "undefined"; for {domain: "d"}, code goes through NaN to 0.
  error->domain = object.Get("domain").ToString().Utf8Value();
  error->code = object.Get("code").ToNumber().Int64Value();
  error->description = object.Get("description").ToString().Utf8Value();
  return error;
}

// The reverse of ToError, with null for no error. The code travels as a double, so it is exact up
// to 2^53.
Napi::Value FromError(Napi::Env env, const pay::PayErrorRef& error) {
  if (!error) return env.Null();
  Napi::Object object = Napi::Object::New(env);
  object.Set("domain", error->domain);
  object.Set("code", Napi::Number::New(env, static_cast<double>(error->code)));
  object.Set("description", error->description);
  return object;
}

// Common ending of the emit functions. It calls `start` before returning, which is why their
// lambdas may capture locals by reference; only the `done` callback outlives the call, and it
// holds the resolver by shared pointer.
Napi::Value Done(Napi::Env env, Napi::Promise promise, const std::shared_ptr<Resolver>& resolver,
                 std::function<void(std::function<void()>)> start) {
  // Create failed and its error is pending, so the SDK is not started.
  if (!resolver) return env.Undefined();
  start([resolver] { resolver->Resolve(Undefined); });
  return promise;
}

// setProducts([{productIdentifier, currencyCode, ...}]): the store's catalogue.
Napi::Value SetProducts(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsArray()) {
    Napi::TypeError::New(env, "setProducts(array)").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  Napi::Array array = info[0].As<Napi::Array>();
  pay::ProductList products;
  for (uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Object object = array.Get(i).As<Napi::Object>();
    Napi::Array names = object.GetPropertyNames();
    Json::Value properties(Json::objectValue);
    for (uint32_t k = 0; k < names.Length(); ++k) {
      std::string name = names.Get(k).ToString().Utf8Value();
      // Every value is stored as text, whatever its script type: {productIdentifier: "a", price:
      // 6} becomes the properties "a" and "6".
      properties[name] = object.Get(name).ToString().Utf8Value();
    }
    products.push_back(std::make_shared<pay::WZIAPProduct>(std::move(properties)));
  }
  pay::WZIAPStoreManager::shareInstance()->setCatalogue(std::move(products));
  return env.Undefined();
}

// setQueryError({domain, code, description} | null)
Napi::Value SetQueryError(const Napi::CallbackInfo& info) {
  pay::WZIAPStoreManager::shareInstance()->setQueryError(ToError(info[0]));
  return info.Env().Undefined();
}

// lastQuery(): identifiers of the last product query, sorted.
Napi::Value LastQuery(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // A local copy, so the array length and the loop below agree even if another query runs
  // meanwhile.
  std::vector<std::string> ids = pay::WZIAPStoreManager::shareInstance()->lastQueryIdentifiers();
  Napi::Array array = Napi::Array::New(env, ids.size());
  for (size_t i = 0; i < ids.size(); ++i) array.Set(static_cast<uint32_t>(i), ids[i]);
  return array;
}

Napi::Value QueryCount(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), pay::WZIAPStoreManager::shareInstance()->queryCount());
}

// purchases(): the parameters of every started purchase.
Napi::Value Purchases(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<pay::Dictionary> purchases = pay::WZIAPStoreManager::shareInstance()->purchases();
  Napi::Array array = Napi::Array::New(env, purchases.size());
  for (size_t i = 0; i < purchases.size(); ++i) {
    Napi::Object object = Napi::Object::New(env);
    for (const auto& name : purchases[i].getMemberNames()) {
      // Scalars are turned into text and a null into an empty string. JsonCpp throws for a nested
      // array or object, so purchase parameters have to be flat.
      object.Set(name, purchases[i][name].asString());
    }
    array.Set(static_cast<uint32_t>(i), object);
  }
  return array;
}

// storeState(): what the application handed the SDK.
Napi::Value StoreState(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object state = Napi::Object::New(env);
  auto* store = pay::WZIAPStoreManager::shareInstance();
  state.Set("storeDelegates",
            Napi::Number::New(env, static_cast<double>(store->storeDelegateCount())));
  state.Set("startups", Napi::Number::New(env, store->startupCount()));
  state.Set("configHost", pay::WZPayBizParam::shared()->configHost());
  // Until the application has supplied a config, appName and appId are absent from the result, and
  // the script reads them as undefined.
  if (auto config = pay::WZPayBizParam::shared()->appInfoConfig()) {
    state.Set("appName", config->appName());
    state.Set("appId", config->appId());
  }
  return state;
}

// deviceId(): runs the application's device-id block.
Napi::Value DeviceId(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto config = pay::WZPayBizParam::shared()->appInfoConfig();
  // Null tells a missing config apart from a config whose block returns an empty string.
  if (!config) return env.Null();
  return Napi::String::New(env, config->deviceID());
}

Napi::Value ShouldHandleProduct(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // The question is asked synchronously on the script thread, and the answers keep the order in
  // which the SDK returns them. Elements of vector<bool> are proxies, not bools, hence the
  // explicit Boolean::New below.
  std::vector<bool> answers = pay::WZIAPStoreManager::shareInstance()->askShouldHandleProduct(
      info[0].ToString().Utf8Value());
  Napi::Array array = Napi::Array::New(env, answers.size());
  for (size_t i = 0; i < answers.size(); ++i)
    array.Set(static_cast<uint32_t>(i), Napi::Boolean::New(env, answers[i]));
  return array;
}

// Works like ShouldHandleProduct, with text answers; an empty array means that nobody answered.
Napi::Value BusinessIdentify(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<std::string> answers =
      pay::WZIAPStoreManager::shareInstance()->askBusinessIdentify(info[0].ToString().Utf8Value());
  Napi::Array array = Napi::Array::New(env, answers.size());
  for (size_t i = 0; i < answers.size(); ++i) array.Set(static_cast<uint32_t>(i), answers[i]);
  return array;
}

// emitOrder({productId?, resultType, error?, inBack?}) -> Promise
Napi::Value EmitOrder(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsObject()) {
    Napi::TypeError::New(env, "emitOrder(object)").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  Napi::Object order = info[0].As<Napi::Object>();
  // Stays null unless productId is a string, so an order without a product differs from one with
  // an empty identifier: {productId: ""} gives a pointer to an empty string, {} gives null.
  std::shared_ptr<const std::string> product_id;
  if (order.Get("productId").IsString()) {
    product_id =
        std::make_shared<std::string>(order.Get("productId").As<Napi::String>().Utf8Value());
  }
  // A missing resultType becomes NaN and then 0; a missing inBack below becomes false.
  int64_t result_type = order.Get("resultType").ToNumber().Int64Value();
  pay::PayErrorRef error = ToError(order.Get("error"));
  bool in_back = order.Get("inBack").ToBoolean().Value();
  // An empty placeholder that Create fills in; it is returned only when Create succeeded.
  Napi::Promise promise(env, nullptr);
  auto resolver = Resolver::Create(env, &promise);
  return Done(env, promise, resolver, [&](std::function<void()> done) {
    pay::WZIAPStoreManager::shareInstance()->emitOrderResult(product_id, result_type, error,
                                                             in_back, std::move(done));
  });
}

// emitEvent(event, paramsJson) -> Promise
Napi::Value EmitEvent(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  pay::Dictionary params;
  // Parsing comes before Resolver::Create, so bad JSON throws at once and leaves no unsettled
  // promise or open thread-safe function behind.
  if (!ParseDictionary(env, info[1], &params)) return env.Undefined();
  std::string event = info[0].ToString().Utf8Value();
  Napi::Promise promise(env, nullptr);
  auto resolver = Resolver::Create(env, &promise);
  return Done(env, promise, resolver, [&](std::function<void()> done) {
    pay::WZPayTracker::shared()->emitEvent(event, std::move(params), std::move(done));
  });
}

// emitMetric(name, metricJson, categoryJson, extraJson) -> Promise
Napi::Value EmitMetric(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  pay::Dictionary metric, category, extra;
  // The short-circuit stops at the first bad text, so no Node-API work follows a pending error.
  if (!ParseDictionary(env, info[1], &metric) || !ParseDictionary(env, info[2], &category) ||
      !ParseDictionary(env, info[3], &extra)) {
    return env.Undefined();
  }
  std::string name = info[0].ToString().Utf8Value();
  Napi::Promise promise(env, nullptr);
  auto resolver = Resolver::Create(env, &promise);
  return Done(env, promise, resolver, [&](std::function<void()> done) {
    pay::WZPayMonitor::shared()->emitTrackService(name, std::move(metric), std::move(category),
                                                  std::move(extra), std::move(done));
  });
}

// request({url, requestType, params, headers, answers = 1}) -> Promise of the
// first `answers` completions, each {error: null | {domain, code,
// description}, response}.
Napi::Value Request(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsObject()) {
    Napi::TypeError::New(env, "request(object)").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  Napi::Object options = info[0].As<Napi::Object>();
  pay::Dictionary params, headers;
  if (!ParseDictionary(env, options.Get("params"), &params) ||
      !ParseDictionary(env, options.Get("headers"), &headers)) {
    return env.Undefined();
  }
  std::string url = options.Get("url").ToString().Utf8Value();
  // The signed number is reinterpreted as unsigned: -1 arrives as 18446744073709551615, and a
  // missing requestType as 0.
  auto request_type = static_cast<uint64_t>(options.Get("requestType").ToNumber().Int64Value());
  // Must be at least 1. The count is compared after an answer is added, so 0 would never match and
  // the promise would stay pending.
  size_t wanted = 1;
  if (options.Get("answers").IsNumber()) {
    wanted = static_cast<size_t>(options.Get("answers").As<Napi::Number>().Uint32Value());
  }
  Napi::Promise promise(env, nullptr);
  auto resolver = Resolver::Create(env, &promise);
  // Tested here because this function does not go through Done: its promise is settled by the
  // answers, not by a completion callback of the SDK.
  if (!resolver) return env.Undefined();

  // Shared by all copies of the completion callback, which can run after this function has
  // returned and on other threads; hence the shared pointer and the mutex.
  struct Answers {
    std::mutex mutex;
    std::vector<std::pair<pay::PayErrorRef, std::string>> list;
  };
  auto answers = std::make_shared<Answers>();
  pay::WZPayNet::shared()->issueRequest(
      url, request_type, std::move(params), std::move(headers),
      [answers, resolver, wanted](const pay::PayErrorRef& error, const std::string& response) {
        std::vector<std::pair<pay::PayErrorRef, std::string>> complete;
        {
          std::lock_guard<std::mutex> lock(answers->mutex);
          answers->list.emplace_back(error, response);
          // Equality makes exactly one answer trigger the settlement. With wanted = 2, the first
          // answer gives size 1 and returns, the second gives 2 and resolves, and a third gives 3
          // and returns.
          if (answers->list.size() != wanted) return;
          // Copied under the lock, since late answers may still grow the shared list while the
          // script thread reads this copy.
          complete = answers->list;
        }
        // Called after the answers lock is released, so the two mutexes are never held together.
        // The lambda owns its copy of the answers because it runs later, on the script thread.
        resolver->Resolve([complete](Napi::Env env) -> Napi::Value {
          Napi::Array array = Napi::Array::New(env, complete.size());
          for (size_t i = 0; i < complete.size(); ++i) {
            Napi::Object answer = Napi::Object::New(env);
            answer.Set("error", FromError(env, complete[i].first));
            answer.Set("response", complete[i].second);
            array.Set(static_cast<uint32_t>(i), answer);
          }
          return array;
        });
      });
  // An answer may arrive before this return, but settling is only queued for the script thread, so
  // the script receives the promise first.
  return promise;
}

// The property names set here are what test scripts call, so renaming one breaks them.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("setProducts", Napi::Function::New(env, SetProducts));
  exports.Set("setQueryError", Napi::Function::New(env, SetQueryError));
  exports.Set("lastQuery", Napi::Function::New(env, LastQuery));
  exports.Set("queryCount", Napi::Function::New(env, QueryCount));
  exports.Set("purchases", Napi::Function::New(env, Purchases));
  exports.Set("storeState", Napi::Function::New(env, StoreState));
  exports.Set("deviceId", Napi::Function::New(env, DeviceId));
  exports.Set("shouldHandleProduct", Napi::Function::New(env, ShouldHandleProduct));
  exports.Set("businessIdentify", Napi::Function::New(env, BusinessIdentify));
  exports.Set("emitOrder", Napi::Function::New(env, EmitOrder));
  exports.Set("emitEvent", Napi::Function::New(env, EmitEvent));
  exports.Set("emitMetric", Napi::Function::New(env, EmitMetric));
  exports.Set("request", Napi::Function::New(env, Request));
  return exports;
}

}  // namespace

// Stands outside the unnamed namespace because the loader finds the module's entry point by its
// exported symbol, which internal linkage would hide.
NODE_API_MODULE(fakesdk_driver, Init)
