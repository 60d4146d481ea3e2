#pragma once

// HTTP Basic and Digest authentication to servers and proxies: the state kept
// per peer, the challenge headers that fill it and the Authorization line
// made from a URL's credentials.

#include <stdint.h>

extern "C" {

enum YQNHttpAuthType {
    YQN_HTTP_AUTH_NONE = 0,
    YQN_HTTP_AUTH_BASIC = 1,
    YQN_HTTP_AUTH_DIGEST = 2,
};

// One peer's authentication state (864 bytes).
typedef struct YQNHttpAuthState {
    int auth_type;        // YQNHttpAuthType
    char realm[200];
    char nonce[300];      // replaced by "nextnonce"
    char algorithm[10];   // "MD5", "MD5-sess" or empty
    char qop[30];         // "auth" or empty
    char opaque[300];
    char stale_text[10];  // the challenge's "stale" value
    int nc;               // Digest nonce count, one more per answer
    int stale;            // the last challenge said stale="true"
} YQNHttpAuthState;

static_assert(sizeof(YQNHttpAuthState) == 864, "authentication state layout");

// Interprets one response header (WWW-Authenticate, Proxy-Authenticate,
// Authentication-Info); other names are ignored.
void yqn_ff_http_auth_handle_header(YQNHttpAuthState* state, const char* key, const char* value);

// A new "Authorization: ..." line ending in CR LF for the percent-encoded
// credentials "user:password" of a URL, freed with av_free; null without
// credentials, for an unsupported algorithm or qop, when memory runs out, and
// when the decoded user or password or the uri holds CR, LF or NUL (such a
// line could not be sent safely). Quoted values are escaped.
char* yqn_ff_http_auth_create_response(YQNHttpAuthState* state, const char* auth, const char* path,
                                       const char* method);

} // extern "C"
