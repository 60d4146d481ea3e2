// The "zvWZPay" script class and the relay of the SDK's HTTP requests to a
// script function.
#pragma once

#include <napi.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mac_iap_wrapper/mac_iap_wrapper.h"

// Holds at most one Node-API thread-safe function over a script function, so
// that any thread can queue calls of it. Whoever owns a slot releases it
// when done (Release); a released, aborted or finalized function leaves the
// slot empty.
//
// Calls are queued under the slot's lock: queuing never blocks and runs no
// script code, and the function's finalizer (run once Node-API destroys it,
// also after an abort or at environment teardown) empties the slot under the
// same lock, so a handle is never used after it was destroyed. The finalizer
// keeps the slot alive until it has run.
class ScriptFunctionSlot : public std::enable_shared_from_this<ScriptFunctionSlot> {
 public:
  // Runs on the script thread with the script function.
  using Call = std::function<void(Napi::Env env, Napi::Function fn)>;
  enum class QueueResult { kQueued, kAbsent, kRefused };

  static std::shared_ptr<ScriptFunctionSlot> Create();

  // Creates the thread-safe function (null async resource, no queue limit,
  // one initial thread) and stores it, releasing the previous one. On failure
  // a JavaScript error is left pending and the slot is left empty. Unless
  // `keeps_loop_alive`, the function does not hold the event loop open.
  void Assign(Napi::Env env, Napi::Function fn, const char* resource_name, bool keeps_loop_alive);
  // Releases the stored function in `mode` and empties the slot.
  void Release(napi_threadsafe_function_release_mode mode);
  bool Present() const;

  // From any thread: acquires the function, queues one non-blocking call of
  // `call`, releases it again. A refused call is discarded.
  QueueResult Queue(Call call);
  // As Queue, then releases the slot's function: for one-shot functions.
  QueueResult QueueLast(Call call);

 private:
  ScriptFunctionSlot() = default;
  QueueResult QueueLocked(Call& call);
  void ReleaseLocked(napi_threadsafe_function_release_mode mode);
  static void CallJs(napi_env env, napi_value js_fn, void* context, void* data);
  static void Finalize(napi_env env, void* data, void* hint);

  mutable std::mutex mutex_;
  napi_threadsafe_function fn_ = nullptr;
};

// Relays the SDK's HTTP requests to the script's "on_request" function. The
// function is released when the relay is destroyed. A request that cannot
// reach the script, or whose "callback" is dropped uncalled, completes with
// kNoNetworkDelegateError.
class NetworkDelegateImpl : public NetworkDelegate {
 public:
  explicit NetworkDelegateImpl(std::shared_ptr<ScriptFunctionSlot> on_request);
  ~NetworkDelegateImpl() override;

  void StartRequestWithUrl(const std::string& url, const std::string& params,
                           const std::string& headers, const std::string& method,
                           Completion completion) override;

 private:
  std::shared_ptr<ScriptFunctionSlot> on_request_;
};

// The script class. Its registrations in MacIAPWrapper carry the object as
// their owner tag and reach only the object's function slots, never the
// object itself; the destructor withdraws them and releases the slots.
class IapClientNapi : public Napi::ObjectWrap<IapClientNapi> {
 public:
  // Defines the class on `exports` and keeps its constructor as the
  // environment's instance data.
  static Napi::Object Register(Napi::Env env, Napi::Object exports);

  explicit IapClientNapi(const Napi::CallbackInfo& info);
  ~IapClientNapi() override;

 private:
  void Init(const Napi::CallbackInfo& info);
  void Uninit(const Napi::CallbackInfo& info);
  void OnRequestWithUrl(const Napi::CallbackInfo& info);
  void PreFetchProduct(const Napi::CallbackInfo& info);
  void StartIAPWithParams(const Napi::CallbackInfo& info);
  void OnEvent(const Napi::CallbackInfo& info);
  void OnTrackService(const Napi::CallbackInfo& info);
  void OnFinishProductOrder(const Napi::CallbackInfo& info);
  void OnFinishProductOrderInback(const Napi::CallbackInfo& info);

  std::shared_ptr<ScriptFunctionSlot> event_fn_;
  std::shared_ptr<ScriptFunctionSlot> track_fn_;
  std::shared_ptr<ScriptFunctionSlot> order_fn_;
  std::shared_ptr<ScriptFunctionSlot> inback_order_fn_;
  std::shared_ptr<NetworkDelegateImpl> network_delegate_;
  napi_env env_;
};
