/*
 * Exposes an in-app purchase wrapper to Node scripts through N-API and carries its results back to
 * script functions. Script calls are checked and converted here, then passed to the MacIAPWrapper
 * singleton. In the other direction, wrapper callbacks copy their arguments into a closure and
 * queue it on a ScriptFunctionSlot, whose mutex guards one thread-safe function handle, and the
 * closure builds the script objects later on the script thread. Network requests make a round
 * trip: the script gets an object with a "callback" function, and calling that completes the
 * request. Callbacks capture slots by shared pointer, not the script object, so a late one finds
 * an empty slot rather than a destroyed owner.
 */
#include "project/mac_iap/zv_iap_impl.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/hostlog/HostLog.h"

namespace {

// Without napi_enumerable the methods stay out of for-in loops, while scripts can still replace or
// delete them. The cast is needed because combining C enum values with | yields an int in C++.
constexpr napi_property_attributes kMethodAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_configurable);

void ThrowTypeError(Napi::Env env, const char* message) {
  Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
}

// Keeps a one-shot slot for as long as a pending completion may still use
// it; releases it when the completion is dropped.
struct OneShotFunction {
  explicit OneShotFunction(std::shared_ptr<ScriptFunctionSlot> s) : slot(std::move(s)) {}
  // After QueueLast the slot is already empty and this does nothing. It matters when the
  // completion is destroyed uncalled: the function was assigned as keeping the event loop alive,
  // so it has to be let go here for the process to be able to exit.
  ~OneShotFunction() { slot->Release(napi_tsfn_release); }
  // A copy's destructor would release the slot while the other copy still needed it, so sharing
  // goes through a shared_ptr.
  OneShotFunction(const OneShotFunction&) = delete;
  OneShotFunction& operator=(const OneShotFunction&) = delete;

  std::shared_ptr<ScriptFunctionSlot> slot;
};

// One request of the SDK on its way to the script. A request dropped
// without ever being answered (never queued, discarded from the queue, its
// environment torn down, or its "callback" collected uncalled) completes
// with kNoNetworkDelegateError, so that the SDK never waits for it forever.
class PendingRequest {
 public:
  explicit PendingRequest(NetworkDelegate::Completion completion)
      : completion_(std::move(completion)) {}
  // Runs on whichever thread drops the last reference, so the completion may be called off the
  // script thread.
  ~PendingRequest() {
    if (!answered_ && completion_) completion_(std::string(), kNoNetworkDelegateError);
  }
  // Each copy would carry its own answered_ flag and complete the request again when destroyed.
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  // Script thread. Every call completes the request.
  void Answer(const std::string& response, const std::string& error) {
    // This only silences the destructor. The completion is kept, so a script that uses its
    // callback twice reaches it twice.
    answered_ = true;
    if (completion_) completion_(response, error);
  }

 private:
  NetworkDelegate::Completion completion_;
  bool answered_ = false;
};

// The text of `object[name]`. False when it cannot be read: the script's
// exception (a throwing getter or toString) is left pending, or the
// environment is going away and nothing can run.
bool PropertyText(const Napi::Object& object, const char* name, std::string* text) {
  Napi::Value value = object.Get(name);
  if (value.IsEmpty()) return false;
  // Values are coerced as in script: the number 5 arrives as "5" and null as "null". A Symbol
  // cannot be converted and leaves an exception pending.
  Napi::String string = value.ToString();
  if (string.IsEmpty()) return false;
  *text = string.Utf8Value();
  return true;
}

// The request's "callback": each call hands (response, error) to the request.
Napi::Function AnswerFunction(Napi::Env env, std::shared_ptr<PendingRequest> request) {
  // This capture ties the request to the script function: when the function is garbage collected,
  // the last reference goes and an unanswered request completes as dropped. A call with bad
  // arguments throws but does not use the request up. For example, passing an object with "error"
  // but no "response" raises a TypeError, and a later correct call still answers it.
  auto answer = [request](const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() != 1 || !info[0].IsObject()) {
      ThrowTypeError(env, "Expected a object");
      return;
    }
    Napi::Object object = info[0].As<Napi::Object>();
    bool complete = object.Has("error") && object.Has("response");
    // A proxy may throw inside Has. That exception has to be reported as it is, so this test comes
    // before the one that would throw a TypeError of its own.
    if (env.IsExceptionPending()) return;
    if (!complete) {
      ThrowTypeError(env, "Expected a error and response");
      return;
    }
    std::string error_text;
    std::string response_text;
    if (!PropertyText(object, "error", &error_text) ||
        !PropertyText(object, "response", &response_text)) {
      return;
    }
    HOSTLOG(INFO) << "RequestWithUrl Response error " << error_text << " response "
                  << SizeForLog(response_text);
    request->Answer(response_text, error_text);
  };
  return Napi::Function::New(env, answer, "callback");
}

}  // namespace

// ---- ScriptFunctionSlot

namespace {
// Handed to Node with each thread-safe function and freed by Finalize. Its reference keeps the
// slot alive until Node has finished with the function, even if the other owners are gone; fn
// records which function is being finalized.
struct FinalizeData {
  std::shared_ptr<ScriptFunctionSlot> slot;
  napi_threadsafe_function fn = nullptr;
};
}  // namespace

// Slots have to be owned by a shared_ptr from the start, because Assign calls shared_from_this.
std::shared_ptr<ScriptFunctionSlot> ScriptFunctionSlot::Create() {
  return std::shared_ptr<ScriptFunctionSlot>(new ScriptFunctionSlot());
}

// Script thread only, since it uses env. The replacement is created first, then swapped in under
// the mutex. If creation fails, a script exception is left pending and the slot ends up empty; the
// previous function is released in either case.
void ScriptFunctionSlot::Assign(Napi::Env env, Napi::Function fn, const char* resource_name,
                                bool keeps_loop_alive) {
  auto* finalize_data = new FinalizeData{shared_from_this(), nullptr};
  napi_threadsafe_function created = nullptr;
  // The 0 means an unlimited queue. The 1 is the initial reference count, which belongs to the
  // slot and is given back by ReleaseLocked.
  napi_status status = napi_create_threadsafe_function(
      env, fn, nullptr, Napi::String::New(env, resource_name), 0, 1, finalize_data,
      &ScriptFunctionSlot::Finalize, nullptr, &ScriptFunctionSlot::CallJs, &created);
  if (status != napi_ok) {
    // Node does not run the finalizer for a function it failed to create, so the data is freed
    // here.
    delete finalize_data;
    Napi::Error::New(env).ThrowAsJavaScriptException();
    created = nullptr;
  } else {
    finalize_data->fn = created;
    // An unreferenced function can still be called but no longer keeps the event loop running.
    if (!keeps_loop_alive) napi_unref_threadsafe_function(env, created);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Release mode lets calls already queued on the old function still reach it; later ones go to
  // the new function.
  ReleaseLocked(napi_tsfn_release);
  fn_ = created;
}

// With napi_tsfn_release, queued calls are still delivered before the function is finalized. With
// napi_tsfn_abort the function closes at once and waiting calls are dropped. Either way the slot
// is empty afterwards and can be assigned again.
void ScriptFunctionSlot::Release(napi_threadsafe_function_release_mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseLocked(mode);
}

// The caller holds mutex_. Clearing the handle makes a repeated release harmless, which the
// destructors here rely on.
void ScriptFunctionSlot::ReleaseLocked(napi_threadsafe_function_release_mode mode) {
  if (!fn_) return;
  napi_release_threadsafe_function(fn_, mode);
  fn_ = nullptr;
}

// Only a snapshot: another thread may empty the slot right after. Queue therefore checks again
// under the lock and reports kAbsent.
bool ScriptFunctionSlot::Present() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fn_ != nullptr;
}

ScriptFunctionSlot::QueueResult ScriptFunctionSlot::Queue(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  return QueueLocked(call);
}

// Queues and releases under one lock, so no other call can slip in between. The queued call still
// runs because release mode drains the queue. The slot is emptied even when the call was refused,
// so a second QueueLast returns kAbsent.
ScriptFunctionSlot::QueueResult ScriptFunctionSlot::QueueLast(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  QueueResult result = QueueLocked(call);
  ReleaseLocked(napi_tsfn_release);
  return result;
}

// The caller holds mutex_, which keeps fn_ from being released or replaced during the call.
// kAbsent means the slot is empty; kRefused means there is a function but Node would not take the
// call, for instance because it is closing.
ScriptFunctionSlot::QueueResult ScriptFunctionSlot::QueueLocked(Call& call) {
  if (!fn_) return QueueResult::kAbsent;
  if (napi_acquire_threadsafe_function(fn_) != napi_ok) return QueueResult::kRefused;
  // The call outlives this stack frame, so it moves to the heap. Once queued it belongs to CallJs;
  // if queueing fails it is still ours and is deleted below.
  auto* data = new Call(std::move(call));
  napi_status status = napi_call_threadsafe_function(fn_, data, napi_tsfn_nonblocking);
  if (status != napi_ok) delete data;
  napi_release_threadsafe_function(fn_, napi_tsfn_release);
  return status == napi_ok ? QueueResult::kQueued : QueueResult::kRefused;
}

void ScriptFunctionSlot::CallJs(napi_env env, napi_value js_fn, void* /*context*/, void* data) {
  // Ownership is taken before the environment check, so a dropped call is freed too. Freeing a
  // network call can drop the last reference to its PendingRequest and so complete it with an
  // error.
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  // Without an environment the function is being destroyed: drop the call.
  if (env == nullptr || js_fn == nullptr) return;
  (*call)(Napi::Env(env), Napi::Function(env, js_fn));
}

void ScriptFunctionSlot::Finalize(napi_env /*env*/, void* data, void* /*hint*/) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // unlocked before this possibly last reference destroys the slot that contains it.
  std::unique_ptr<FinalizeData> finalize(static_cast<FinalizeData*>(data));
  ScriptFunctionSlot& slot = *finalize->slot;
  std::lock_guard<std::mutex> lock(slot.mutex_);
  // After A has been replaced by B, the finalizer of A finds B in the slot and must leave it. If
  // the handle still matches, as when the environment shuts down without a Release, it is cleared
  // so that nobody uses a dead function.
  if (slot.fn_ == finalize->fn) slot.fn_ = nullptr;
}

// ---- NetworkDelegateImpl

NetworkDelegateImpl::NetworkDelegateImpl(std::shared_ptr<ScriptFunctionSlot> on_request)
    : on_request_(std::move(on_request)) {}

// Requests already queued still reach the script, because release mode drains the queue.
NetworkDelegateImpl::~NetworkDelegateImpl() { on_request_->Release(napi_tsfn_release); }

void NetworkDelegateImpl::StartRequestWithUrl(const std::string& url, const std::string& params,
                                              const std::string& headers, const std::string& method,
                                              Completion completion) {
  // Unless the call below is queued, `request` goes with this scope and
  // completes the request as dropped.
  auto request = std::make_shared<PendingRequest>(std::move(completion));
  // Stays kAbsent when no function is present, so that case ends in the same error log as a
  // refused call.
  ScriptFunctionSlot::QueueResult result = ScriptFunctionSlot::QueueResult::kAbsent;
  if (on_request_->Present()) {
    HOSTLOG(INFO) << "RequestWithUrl params " << SizeForLog(params) << " headers "
                  << SizeForLog(headers);
    // The closure holds copies of the strings because it runs after this method has returned. If
    // Node refuses it, it is deleted while the slot's mutex is held; the local request is still
    // alive then, so the completion runs only after the lock is gone.
    result = on_request_->Queue(
        [request, url, method, params, headers](Napi::Env env, Napi::Function fn) {
          HOSTLOG(INFO) << "RequestWithUrl jsCallback url " << RedactUrlForLog(url);
          Napi::Object object = Napi::Object::New(env);
          object.Set("url", url);
          object.Set("request_params", params);
          object.Set("method", method);
          object.Set("headers", headers);
          object.Set("callback", AnswerFunction(env, request));
          fn.Call({object});
        });
  }
  if (result != ScriptFunctionSlot::QueueResult::kQueued) HOSTLOG(ERROR) << "on_request_ is null";
}

// ---- IapClientNapi

Napi::Object IapClientNapi::Register(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(
      env, "zvWZPay",
      {
          InstanceMethod("init", &IapClientNapi::Init, kMethodAttributes),
          InstanceMethod("uninit", &IapClientNapi::Uninit, kMethodAttributes),
          InstanceMethod("onRequestWithUrl", &IapClientNapi::OnRequestWithUrl, kMethodAttributes),
          InstanceMethod("preFetchProduct", &IapClientNapi::PreFetchProduct, kMethodAttributes),
          InstanceMethod("startIAPWithParams", &IapClientNapi::StartIAPWithParams,
                         kMethodAttributes),
          InstanceMethod("onEvent", &IapClientNapi::OnEvent, kMethodAttributes),
          InstanceMethod("onTrackService", &IapClientNapi::OnTrackService, kMethodAttributes),
          InstanceMethod("onFinishProductOrder", &IapClientNapi::OnFinishProductOrder,
                         kMethodAttributes),
          InstanceMethod("onFinishProductOrderInback", &IapClientNapi::OnFinishProductOrderInback,
                         kMethodAttributes),
      });
  // Defining the class failed and left an exception pending; exports is returned unchanged.
  if (env.IsExceptionPending()) return exports;
  // The environment takes ownership of this reference and deletes it at teardown. Being
  // persistent, it keeps the constructor from being collected.
  env.SetInstanceData<Napi::FunctionReference>(
      new Napi::FunctionReference(Napi::Persistent(constructor)));
  exports.Set("zvWZPay", constructor);
  return exports;
}

IapClientNapi::IapClientNapi(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<IapClientNapi>(info),
      event_fn_(ScriptFunctionSlot::Create()),
      track_fn_(ScriptFunctionSlot::Create()),
      order_fn_(ScriptFunctionSlot::Create()),
      inback_order_fn_(ScriptFunctionSlot::Create()),
      env_(info.Env()) {
  HOSTLOG(INFO) << "IapClientNapi";
}

// A callback that still arrives after this finds its slot empty and is dropped. Resetting the
// delegate gives up only this object's reference; its function is released when the last holder
// lets go.
IapClientNapi::~IapClientNapi() {
  HOSTLOG(INFO) << "~IapClientNapi";
  MacIAPWrapper::GetInstance()->ClearRegistrationsOf(this);
  event_fn_->Release(napi_tsfn_release);
  track_fn_->Release(napi_tsfn_release);
  order_fn_->Release(napi_tsfn_release);
  inback_order_fn_->Release(napi_tsfn_release);
  network_delegate_.reset();
}

void IapClientNapi::Init(const Napi::CallbackInfo& info) {
  HOSTLOG(INFO) << "Init";
  // Exactly four strings are required. Anything else throws before the wrapper is touched.
  if (info.Length() != 4 || !info[0].IsString() || !info[1].IsString() || !info[2].IsString() ||
      !info[3].IsString()) {
    ThrowTypeError(info.Env(), "Expected a string");
    return;
  }
  MacIAPWrapper::GetInstance()->Init(
      info[0].As<Napi::String>().Utf8Value(), info[1].As<Napi::String>().Utf8Value(),
      info[2].As<Napi::String>().Utf8Value(), info[3].As<Napi::String>().Utf8Value());
}

void IapClientNapi::Uninit(const Napi::CallbackInfo& /*info*/) {
  HOSTLOG(INFO) << "Uninit";
  // Abort rather than release: calls still waiting in the queue are discarded instead of reaching
  // the script after uninit. The slots themselves remain, so a later onEvent or similar call can
  // fill them again. The network delegate has its own slot and is not affected.
  for (const auto& slot : {event_fn_, track_fn_, order_fn_, inback_order_fn_}) {
    if (slot->Present()) slot->Release(napi_tsfn_abort);
  }
}

// Bad arguments are only logged here, whereas OnEvent also throws. A repeated call builds a new
// slot and delegate rather than refilling the old one, so requests queued through the previous
// delegate keep their function.
void IapClientNapi::OnRequestWithUrl(const Napi::CallbackInfo& info) {
  if (info.Length() != 1 || !info[0].IsFunction()) {
    HOSTLOG(ERROR) << " OnRequestWithUrl param error";
    return;
  }
  std::shared_ptr<ScriptFunctionSlot> slot = ScriptFunctionSlot::Create();
  // Requests must not keep the process alive on their own.
  slot->Assign(info.Env(), info[0].As<Napi::Function>(), "on_request", false);
  auto delegate = std::make_shared<NetworkDelegateImpl>(std::move(slot));
  // The wrapper gets its reference before the move below leaves the local pointer null.
  MacIAPWrapper::GetInstance()->SetNetworkDelegate(delegate, this);
  network_delegate_ = std::move(delegate);
}

void IapClientNapi::PreFetchProduct(const Napi::CallbackInfo& info) {
  HOSTLOG(INFO) << "PreFetchProduct";
  Napi::Env env = info.Env();
  if (info.Length() != 2 || !info[0].IsArray() || !info[1].IsFunction()) {
    ThrowTypeError(env, "Expected a string");
    return;
  }
  Napi::Array array = info[0].As<Napi::Array>();
  // The set removes duplicates and sorts, and elements that are not strings are skipped: ["b", 3,
  // "a", "b"] becomes "a", "b".
  std::set<std::string> ids;
  for (uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value element = array.Get(i);
    if (env.IsExceptionPending()) return;
    if (element.IsString()) ids.insert(element.As<Napi::String>().Utf8Value());
  }
  for (const auto& id : ids) HOSTLOG(INFO) << "PreFetchProduct identifiers: " << id;

  std::shared_ptr<ScriptFunctionSlot> slot = ScriptFunctionSlot::Create();
  // This function keeps the event loop alive, so the process waits for the answer; QueueLast or
  // the OneShotFunction destructor ends that.
  slot->Assign(env, info[1].As<Napi::Function>(), "om_message", true);
  // Shared so that the callback can be copied while there is still a single OneShotFunction, which
  // releases the slot when the last copy goes.
  auto query = std::make_shared<OneShotFunction>(std::move(slot));
  MacIAPWrapper::GetInstance()->PreFetchProduct(
      ids,
      [query](const std::vector<MacIAPWrapper::ProductMap>& products, const std::string& error) {
        HOSTLOG(INFO) << "OnPreFetchProduct Callback prodcut size:" << products.size()
                      << " error:" << error;
        // One answer per query: the first result empties the slot, and a second one gets kAbsent
        // and is only logged. The products are copied because the closure runs after the
        // references passed in may have ended.
        ScriptFunctionSlot::QueueResult result =
            query->slot->QueueLast([products, error](Napi::Env env, Napi::Function fn) {
              HOSTLOG(INFO) << "OnPreFetchProduct Callback internal";
              Napi::Object answer = Napi::Object::New(env);
              answer.Set("error", error);
              // With no products the "products" property is left out altogether, so the script has
              // to test for it rather than for an empty array.
              if (!products.empty()) {
                Napi::Array list = Napi::Array::New(env, products.size());
                for (size_t i = 0; i < products.size(); ++i) {
                  Napi::Object product = Napi::Object::New(env);
                  for (const auto& [key, value] : products[i]) product.Set(key, value);
                  list.Set(static_cast<uint32_t>(i), product);
                }
                answer.Set("products", list);
              }
              fn.Call({answer});
            });
        if (result == ScriptFunctionSlot::QueueResult::kAbsent) {
          HOSTLOG(ERROR) << "OnPreFetchProduct Callback func_callback is null";
        }
      });
}

void IapClientNapi::StartIAPWithParams(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsObject()) {
    ThrowTypeError(env, "Expected a object");
    return;
  }
  Napi::Object object = info[0].As<Napi::Object>();
  // Lists enumerable properties including inherited ones, with numeric keys turned into strings.
  // The result is empty when listing them threw, for example in a proxy, and that exception is
  // left for the script.
  Napi::Array names = object.GetPropertyNames();
  if (names.IsEmpty()) return;
  std::map<std::string, std::string> params;
  for (uint32_t i = 0; i < names.Length(); ++i) {
    Napi::Value name = names.Get(i);
    if (env.IsExceptionPending()) return;
    if (!name.IsString()) {
      ThrowTypeError(env, "Expected a string key or value");
      return;
    }
    // Reading the value may run a getter, hence the exception check before its type is looked at.
    Napi::Value value = object.Get(name);
    if (env.IsExceptionPending()) return;
    if (!value.IsString()) {
      ThrowTypeError(env, "Expected a string key or value");
      return;
    }
    std::string key = name.As<Napi::String>().Utf8Value();
    std::string text = value.As<Napi::String>().Utf8Value();
    HOSTLOG(INFO) << "StartIAPWithParams biz_param_map key:" << key
                  << " value:" << SizeForLog(text);
    params[key] = std::move(text);
  }
  // Reached only once every pair has passed, so a purchase never starts with part of its
  // parameters: { a: "1", b: 2 } throws at b and nothing is sent.
  MacIAPWrapper::GetInstance()->StartIAPWithParams(params);
}

void IapClientNapi::OnEvent(const Napi::CallbackInfo& info) {
  if (info.Length() != 1 || !info[0].IsFunction()) {
    HOSTLOG(ERROR) << " OnEvent param error";
    ThrowTypeError(info.Env(), "Expected a function");
    return;
  }
  // The slot is filled before the callback is registered, so the first event already finds its
  // function. Calling onEvent again replaces the function in the same slot.
  event_fn_->Assign(info.Env(), info[0].As<Napi::Function>(), "on_event", true);
  MacIAPWrapper::GetInstance()->SetEventCallback(
      [slot = event_fn_](const std::string& event, const std::string& params) {
        // The result is ignored: events that arrive while the slot is empty, such as after uninit,
        // are silently dropped.
        slot->Queue([event, params](Napi::Env env, Napi::Function fn) {
          Napi::Object object = Napi::Object::New(env);
          object.Set("event", event);
          object.Set("params", params);
          fn.Call({object});
        });
      },
      this);
}

void IapClientNapi::OnTrackService(const Napi::CallbackInfo& info) {
  if (info.Length() != 1 || !info[0].IsFunction()) {
    HOSTLOG(ERROR) << " OnTrackService param error";
    ThrowTypeError(info.Env(), "Expected a function");
    return;
  }
  // Same order as in OnEvent: fill the slot, then register a relay that holds the slot and not
  // this object.
  track_fn_->Assign(info.Env(), info[0].As<Napi::Function>(), "on_track", true);
  MacIAPWrapper::GetInstance()->SetTrackServiceCallback(
      [slot = track_fn_](const std::string& name, const std::string& metric,
                         const std::string& category, const std::string& extra) {
        slot->Queue([name, metric, category, extra](Napi::Env env, Napi::Function fn) {
          Napi::Object object = Napi::Object::New(env);
          object.Set("name", name);
          object.Set("metric", metric);
          object.Set("category", category);
          object.Set("extra", extra);
          fn.Call({object});
        });
      },
      this);
}

namespace {

// Builds the relay used for both order callbacks. It looks the function up in the slot at each
// call, so a function assigned later is used without registering again. The result type is passed
// on as the plain integer received.
MacIAPWrapper::FinishProductOrderCallback RelayOrder(std::shared_ptr<ScriptFunctionSlot> slot) {
  return [slot = std::move(slot)](const std::string& product, int result_type,
                                  const std::string& error) {
    slot->Queue([product, result_type, error](Napi::Env env, Napi::Function fn) {
      Napi::Object object = Napi::Object::New(env);
      object.Set("product", product);
      object.Set("resultType", result_type);
      object.Set("error", error);
      fn.Call({object});
    });
  };
}

}  // namespace

void IapClientNapi::OnFinishProductOrder(const Napi::CallbackInfo& info) {
  // Without a function argument nothing is thrown and the slot keeps what it had. The relay is
  // registered regardless and drops results while the slot is empty.
  if (info.Length() == 1 && info[0].IsFunction()) {
    order_fn_->Assign(info.Env(), info[0].As<Napi::Function>(), "on_finish_product_order", true);
  }
  MacIAPWrapper::GetInstance()->SetFinishProductOrderCallback(RelayOrder(order_fn_), this);
}

void IapClientNapi::OnFinishProductOrderInback(const Napi::CallbackInfo& info) {
  // Follows the same rules as OnFinishProductOrder but with its own slot, so setting one of the
  // two functions leaves the other in place.
  if (info.Length() == 1 && info[0].IsFunction()) {
    inback_order_fn_->Assign(info.Env(), info[0].As<Napi::Function>(),
                             "on_finish_product_order_inback", true);
  }
  MacIAPWrapper::GetInstance()->SetFinishProductOrderInbackCallback(RelayOrder(inback_order_fn_),
                                                                    this);
}
