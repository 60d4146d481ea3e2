// Registers the "zvWZPay" module with Node-API when the library is loaded.
#include <node_api.h>

#include "project/mac_iap/zv_iap_impl.h"

namespace {

napi_value RegisterModule(napi_env env, napi_value exports) {
  return IapClientNapi::Register(Napi::Env(env), Napi::Object(env, exports));
}

napi_module zv_mac_iap_module = {
    1,               // nm_version
    0,               // nm_flags
    __FILE__,        // nm_filename
    RegisterModule,  // nm_register_func
    "zvWZPay",       // nm_modname
    nullptr,         // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

__attribute__((constructor)) void RegisterOnLoad() { napi_module_register(&zv_mac_iap_module); }

}  // namespace

// The library is never unloaded, so the static initialiser runs only for the
// first environment that loads it; Node-API finds this entry point for every
// later one (a worker started after an earlier one has ended).
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return RegisterModule(env, exports);
}
