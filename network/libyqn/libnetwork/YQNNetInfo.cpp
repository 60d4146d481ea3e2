/*
 * Forwards connection events and resolver and socket requests from the network code to the hooks
 * in a context's interrupt_callback record, and holds one certificate verifier for the whole
 * process. Each forwarder tests the context and the hook first, so a caller may use it with either
 * one absent and gets a neutral default. The verifier is the exception: with none stored, the
 * answer is a rejection.
 */
#include "network/libyqn/libnetwork/YQNNetInfo.h"

#include <atomic>

namespace {

// May be set on one thread and read on another. Relaxed ordering makes only the pointer itself
// atomic, so data the callback depends on needs its own synchronisation.
std::atomic<YQNCustomVerifyCallback> gVerifier{nullptr};

} // namespace

extern "C" {

void yqn_av_net_info(YQNURLContext* h, int code, int64_t value, const char* text) {
    if (h && h->interrupt_callback.net_info) h->interrupt_callback.net_info(h, code, value, text);
}

void set_yqn_custom_verify_callback(YQNCustomVerifyCallback callback) {
    gVerifier.store(callback, std::memory_order_relaxed);
}

int is_has_yqn_custom_verify_callback(void) { return gVerifier.load(std::memory_order_relaxed) != nullptr; }

int do_yqn_custom_verify_callback(void* context, void* ssl, const char* host, int port) {
    // Loaded once, so the pointer tested is the pointer called even if another thread clears the
    // verifier in between.
    const YQNCustomVerifyCallback callback = gVerifier.load(std::memory_order_relaxed);
    if (!callback) {
        yqn_av_net_info(static_cast<YQNURLContext*>(context), YQN_NET_INFO_CERT_VERIFY, YQN_VERIFY_NO_CALLBACK,
                        nullptr);
        return 1;
    }
    return callback(context, ssl, host, port);
}

int yqnDoCustomVerify(void* context, void* tlsConnection, const char* host, int port) {
    return do_yqn_custom_verify_callback(context, tlsConnection, host, port);
}

// All three hooks are required, because a request that was started must also be polled for its
// result and freed.
int yqn_support_getaddrinfo_a(YQNURLContext* h) {
    return h && h->interrupt_callback.resolver_start && h->interrupt_callback.resolver_result &&
           h->interrupt_callback.resolver_free;
}

int64_t yqn_getaddrinfo_a_start(YQNURLContext* h, int64_t handle, const char* host) {
    if (!h || !h->interrupt_callback.resolver_start) return 0;
    return h->interrupt_callback.resolver_start(handle, host);
}

int yqn_getaddrinfo_a_result(YQNURLContext* h, int64_t request, char* host, int size) {
    if (!h || !h->interrupt_callback.resolver_result) return -1;
    return h->interrupt_callback.resolver_result(request, host, size);
}

void yqn_getaddrinfo_a_free(YQNURLContext* h, int64_t request) {
    if (h && h->interrupt_callback.resolver_free) h->interrupt_callback.resolver_free(request);
}

void yqn_socket_event_create(YQNURLContext* h, int fd, int extra) {
    if (h && h->interrupt_callback.socket_create) h->interrupt_callback.socket_create(h, fd, extra);
}

void yqn_socket_event_destroy(YQNURLContext* h, int fd, int extra) {
    if (h && h->interrupt_callback.socket_destroy) h->interrupt_callback.socket_destroy(h, fd, extra);
}

int yqn_socket_event_status(YQNURLContext* h) {
    if (!h || !h->interrupt_callback.wait_state) return -1;
    return h->interrupt_callback.wait_state(h);
}

void yqn_socket_event_reset(YQNURLContext* h, int fd, int extra) {
    if (h && h->interrupt_callback.socket_reset) h->interrupt_callback.socket_reset(h, fd, extra);
}

} // extern "C"
