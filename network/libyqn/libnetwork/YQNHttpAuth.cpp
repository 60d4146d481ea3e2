/*
 * Answers HTTP Basic and Digest authentication challenges by building the matching
 * "Authorization:" line. Response headers are fed in first; their challenge keys are parsed into a
 * YQNHttpAuthState, which also decides the scheme. A later call combines that state with
 * percent-encoded "user:password" text and returns an allocated header line ending in CRLF, or
 * null when it has no answer to give. The state has to live across requests, because it carries
 * the nonce and the count of Digest answers made with it.
 */
#include "network/libyqn/libnetwork/YQNHttpAuth.h"

#include <cstring>
#include <string>

#include "network/libyqn/libutil/YQNUrlUtils.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/base64.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/random_seed.h>
}

namespace {

// Where a key of a challenge's list is stored; keys without a place are skipped.
void place(const char* key, int keyLen, const char* name, char* dest, int size, char** out, int* outLen) {
    // The comparison stops after keyLen characters, so key need not be NUL-terminated.
    if (!strncmp(key, name, keyLen)) {
        *out = dest;
        *outLen = size;
    }
}

void basicParams(void* ctx, const char* key, int keyLen, char** dest, int* destLen) {
    YQNHttpAuthState* s = static_cast<YQNHttpAuthState*>(ctx);
    place(key, keyLen, "realm=", s->realm, sizeof(s->realm), dest, destLen);
}

// "stale" goes to a text buffer first and is turned into the flag once the whole list has been
// parsed.
void digestParams(void* ctx, const char* key, int keyLen, char** dest, int* destLen) {
    YQNHttpAuthState* s = static_cast<YQNHttpAuthState*>(ctx);
    place(key, keyLen, "realm=", s->realm, sizeof(s->realm), dest, destLen);
    place(key, keyLen, "nonce=", s->nonce, sizeof(s->nonce), dest, destLen);
    place(key, keyLen, "opaque=", s->opaque, sizeof(s->opaque), dest, destLen);
    place(key, keyLen, "algorithm=", s->algorithm, sizeof(s->algorithm), dest, destLen);
    place(key, keyLen, "qop=", s->qop, sizeof(s->qop), dest, destLen);
    place(key, keyLen, "stale=", s->stale_text, sizeof(s->stale_text), dest, destLen);
}

// A "nextnonce" overwrites the nonce of the last challenge, so the next Digest answer is computed
// with it; without that key the old nonce stays.
void digestUpdate(void* ctx, const char* key, int keyLen, char** dest, int* destLen) {
    YQNHttpAuthState* s = static_cast<YQNHttpAuthState*>(ctx);
    place(key, keyLen, "nextnonce=", s->nonce, sizeof(s->nonce), dest, destLen);
}

// "auth" when it is a whole item of the offered list, else empty.
void chooseQop(char* qop, int size) {
    for (const char* ptr = strstr(qop, "auth"); ptr; ptr = strstr(ptr + 1, "auth")) {
        const char* end = ptr + 4;
        // Both neighbours are checked: in "auth-int,auth" the first hit is followed by '-' and
        // rejected, the second sits between ',' and the end and is taken. "auth-int" alone leaves
        // qop empty.
        if ((!*end || av_isspace(*end) || *end == ',') && (ptr == qop || av_isspace(ptr[-1]) || ptr[-1] == ',')) {
            av_strlcpy(qop, "auth", size);
            return;
        }
    }
    qop[0] = '\0';
}

bool hasLineBreak(const char* s) { return strchr(s, '\r') || strchr(s, '\n'); }

// A quoted-string value: '"' and '\' escaped.
std::string quoted(const char* s) {
    std::string out = "\"";
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\') out.push_back('\\');
        out.push_back(*s);
    }
    out.push_back('"');
    return out;
}

// Hashes the parts as one joined string, so callers pass the ":" separators themselves. The
// context is initialised again on each call, which lets one allocation serve several hashes.
std::string md5Hex(AVMD5* md5, std::initializer_list<const char*> parts) {
    av_md5_init(md5);
    for (const char* p : parts) av_md5_update(md5, reinterpret_cast<const uint8_t*>(p), strlen(p));
    uint8_t hash[16];
    av_md5_final(md5, hash);
    char hex[33];
    yqn_data_to_hex(hex, hash, 16, 1);
    hex[32] = '\0';
    return hex;
}

char* digestResponse(YQNHttpAuthState* s, const char* user, const char* password, const char* uri,
                     const char* method) {
    // Raised before use, so the first answer after a challenge sends nc=00000001.
    ++s->nc;
    char nc[9];
    snprintf(nc, sizeof(nc), "%08x", static_cast<unsigned>(s->nc));
    uint32_t seed[2] = {av_get_random_seed(), av_get_random_seed()};
    char cnonce[17];
    yqn_data_to_hex(cnonce, reinterpret_cast<const uint8_t*>(seed), sizeof(seed), 1);
    cnonce[16] = '\0';

    AVMD5* md5 = av_md5_alloc();
    if (!md5) return nullptr;
    std::string ha1 = md5Hex(md5, {user, ":", s->realm, ":", password});
    // The session variant hashes the first HA1 again with the nonce and cnonce; an empty algorithm
    // is treated as plain MD5, and other names get no answer.
    if (!strcmp(s->algorithm, "MD5-sess")) {
        ha1 = md5Hex(md5, {ha1.c_str(), ":", s->nonce, ":", cnonce});
    } else if (s->algorithm[0] && strcmp(s->algorithm, "MD5")) {
        av_free(md5);
        return nullptr;
    }
    const std::string ha2 = md5Hex(md5, {method, ":", uri});
    std::string response;
    // With a qop, nc and cnonce enter the hash, so the same values must be sent below for the
    // server to repeat the calculation.
    if (!strcmp(s->qop, "auth") || !strcmp(s->qop, "auth-int")) {
        response = md5Hex(md5, {ha1.c_str(), ":", s->nonce, ":", nc, ":", cnonce, ":", s->qop, ":", ha2.c_str()});
    } else {
        response = md5Hex(md5, {ha1.c_str(), ":", s->nonce, ":", ha2.c_str()});
    }
    av_free(md5);
    if (s->qop[0] && strcmp(s->qop, "auth")) return nullptr;

    std::string line = "Authorization: Digest ";
    line += "username=" + quoted(user);
    line += ", realm=" + quoted(s->realm);
    line += ", nonce=" + quoted(s->nonce);
    line += ", uri=" + quoted(uri);
    line += ", response=" + quoted(response.c_str());
    // Optional fields are echoed only if the challenge supplied them.
    if (s->algorithm[0]) line += ", algorithm=" + quoted(s->algorithm);
    if (s->opaque[0]) line += ", opaque=" + quoted(s->opaque);
    if (s->qop[0]) {
        line += ", qop=" + quoted(s->qop);
        line += ", cnonce=" + quoted(cnonce);
        line += ", nc=";
        line += nc;
    }
    line += "\r\n";
    return av_strdup(line.c_str());
}

} // namespace

extern "C" {

void yqn_ff_http_auth_handle_header(YQNHttpAuthState* state, const char* key, const char* value) {
    if (!av_strcasecmp(key, "WWW-Authenticate") || !av_strcasecmp(key, "Proxy-Authenticate")) {
        const char* p = nullptr;
        // The scheme comparison keeps a Basic challenge from replacing a Digest one already
        // stored.
        if (av_stristart(value, "Basic ", &p) && state->auth_type <= YQN_HTTP_AUTH_BASIC) {
            state->auth_type = YQN_HTTP_AUTH_BASIC;
            state->realm[0] = '\0';
            state->stale = 0;
            yqn_parse_key_value(p, basicParams, state);
        } else if (av_stristart(value, "Digest ", &p) && state->auth_type <= YQN_HTTP_AUTH_DIGEST) {
            state->auth_type = YQN_HTTP_AUTH_DIGEST;
            // The parser stores only keys that are present, so leftovers such as an old opaque or
            // qop must be cleared first. The count restarts because it belongs to one nonce.
            state->nonce[0] = state->algorithm[0] = state->qop[0] = state->opaque[0] = state->stale_text[0] = '\0';
            state->nc = 0;
            state->realm[0] = '\0';
            state->stale = 0;
            yqn_parse_key_value(p, digestParams, state);
            chooseQop(state->qop, sizeof(state->qop));
            if (!av_strcasecmp(state->stale_text, "true")) state->stale = 1;
        }
    } else if (!av_strcasecmp(key, "Authentication-Info")) {
        yqn_parse_key_value(value, digestUpdate, state);
    }
}

char* yqn_ff_http_auth_create_response(YQNHttpAuthState* state, const char* auth, const char* path,
                                       const char* method) {
    // Assume the answer is good; a new challenge sets the flag again.
    state->stale = 0;
    if (!auth || !strchr(auth, ':')) return nullptr;
    if (state->auth_type == YQN_HTTP_AUTH_BASIC) {
        char* decoded = yqn_ff_urldecode(auth);
        if (!decoded) return nullptr;
        const size_t size = strlen(decoded);
        // AV_BASE64_SIZE counts the terminator: "user:pass" has 9 bytes and gives 13. The extra 30
        // covers the 21-character prefix and the CRLF.
        const int codeSize = AV_BASE64_SIZE(size);
        const int len = codeSize + 30;
        char* line = static_cast<char*>(av_malloc(len));
        if (line) {
            snprintf(line, len, "Authorization: Basic ");
            char* code = line + strlen(line);
            av_base64_encode(code, codeSize, reinterpret_cast<const uint8_t*>(decoded), static_cast<int>(size));
            av_strlcat(line, "\r\n", len);
        }
        av_free(decoded);
        return line;
    }
    if (state->auth_type != YQN_HTTP_AUTH_DIGEST) return nullptr;
    // A NUL would cut the decoded text short, CR or LF would end the header.
    if (av_stristr(auth, "%00") || (path && hasLineBreak(path))) return nullptr;
    char* user = yqn_ff_urldecode(auth);
    if (!user) return nullptr;
    char* line = nullptr;
    // Splits at the first ':', so "me:a:b" gives user "me" and password "a:b". The password points
    // into the user buffer, which therefore is freed only after the answer is built.
    char* password = strchr(user, ':');
    if (password) {
        *password++ = '\0';
        if (!hasLineBreak(user) && !hasLineBreak(password)) {
            line = digestResponse(state, user, password, path ? path : "", method ? method : "");
        }
    }
    av_free(user);
    return line;
}

} // extern "C"
