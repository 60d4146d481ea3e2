// HTTP authentication: challenges into the state, Basic and Digest answers.
#include "network/libyqn/libnetwork/YQNHttpAuth.h"

#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <string>

extern "C" {
#include <libavutil/mem.h>
}

namespace {

std::string md5Hex(const std::string& text) {
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// The answer as a string ("(null)" for none).
std::string answer(YQNHttpAuthState* s, const char* auth, const char* path = "/p", const char* method = "GET") {
    char* line = yqn_ff_http_auth_create_response(s, auth, path, method);
    const std::string out = line ? line : "(null)";
    av_free(line);
    return out;
}

// The raw text of `key`'s value (quoted values with their escapes).
std::string field(const std::string& line, const std::string& key) {
    const size_t pos = line.find(" " + key + "=");
    if (pos == std::string::npos) return std::string();
    size_t start = pos + key.size() + 2;
    if (line[start] != '"') return line.substr(start, line.find_first_of(",\r", start) - start);
    size_t end = start + 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    return line.substr(start + 1, end - start - 1);
}

YQNHttpAuthState digestState(const char* challenge) {
    YQNHttpAuthState s{};
    yqn_ff_http_auth_handle_header(&s, "WWW-Authenticate", challenge);
    return s;
}

TEST(YQNHttpAuth, ChallengesFillTheState) {
    YQNHttpAuthState s = digestState(
        "Digest realm=\"zv\", nonce=\"n1\", qop=\"auth-int\", algorithm=MD5, opaque=\"op\", stale=TRUE");
    EXPECT_EQ(s.auth_type, YQN_HTTP_AUTH_DIGEST);
    EXPECT_STREQ(s.realm, "zv");
    EXPECT_STREQ(s.nonce, "n1");
    EXPECT_STREQ(s.algorithm, "MD5");
    EXPECT_STREQ(s.opaque, "op");
    EXPECT_STREQ(s.qop, ""); // auth-int only
    EXPECT_EQ(s.stale, 1);
    // A Basic challenge does not replace a Digest one.
    yqn_ff_http_auth_handle_header(&s, "WWW-Authenticate", "Basic realm=\"b\"");
    EXPECT_EQ(s.auth_type, YQN_HTTP_AUTH_DIGEST);
    EXPECT_STREQ(s.realm, "zv");
    yqn_ff_http_auth_handle_header(&s, "Authentication-Info", "nextnonce=\"n2\"");
    EXPECT_STREQ(s.nonce, "n2");
    yqn_ff_http_auth_handle_header(&s, "Content-Type", "Digest realm=\"x\"");
    EXPECT_STREQ(s.realm, "zv");

    YQNHttpAuthState basic{};
    yqn_ff_http_auth_handle_header(&basic, "proxy-authenticate", "basic realm=\"p\"");
    EXPECT_EQ(basic.auth_type, YQN_HTTP_AUTH_BASIC);
    EXPECT_STREQ(basic.realm, "p");

    const struct {
        const char* offered;
        const char* chosen;
    } qops[] = {{"auth", "auth"}, {"auth-int, auth", "auth"}, {"auth,auth-int", "auth"}, {"x auth", "auth"},
                {"authx", ""},    {"auth-int", ""},           {"", ""}};
    for (const auto& q : qops) {
        const std::string challenge = std::string("Digest realm=\"r\", qop=\"") + q.offered + "\"";
        EXPECT_STREQ(digestState(challenge.c_str()).qop, q.chosen) << q.offered;
    }
}

TEST(YQNHttpAuth, BasicAnswer) {
    YQNHttpAuthState s{};
    s.auth_type = YQN_HTTP_AUTH_BASIC;
    EXPECT_EQ(answer(&s, "Aladdin:open%20sesame"), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
    EXPECT_EQ(answer(&s, "no-colon"), "(null)");
    EXPECT_EQ(answer(&s, nullptr), "(null)");
    YQNHttpAuthState none{};
    EXPECT_EQ(answer(&none, "u:p"), "(null)");
}

TEST(YQNHttpAuth, DigestAnswersAndTheirCounts) {
    YQNHttpAuthState s = digestState("Digest realm=\"zv\", nonce=\"n0\", qop=\"auth\", opaque=\"op\", stale=true");
    const std::string first = answer(&s, "us%65r:pa:ss", "/a?b", "GET");
    EXPECT_EQ(s.stale, 0);
    EXPECT_EQ(first.rfind("Authorization: Digest username=\"user\", realm=\"zv\", nonce=\"n0\", uri=\"/a?b\"", 0), 0u)
        << first;
    EXPECT_EQ(field(first, "nc"), "00000001");
    EXPECT_EQ(field(first, "qop"), "auth");
    EXPECT_EQ(field(first, "opaque"), "op");
    const std::string cnonce = field(first, "cnonce");
    EXPECT_EQ(cnonce.size(), 16u);
    const std::string ha1 = md5Hex("user:zv:pa:ss"); // the password keeps its second colon
    const std::string ha2 = md5Hex("GET:/a?b");
    EXPECT_EQ(field(first, "response"), md5Hex(ha1 + ":n0:00000001:" + cnonce + ":auth:" + ha2));
    EXPECT_EQ(first.substr(first.size() - 2), "\r\n");
    EXPECT_EQ(field(answer(&s, "user:pa:ss"), "nc"), "00000002");

    // Without qop: no qop, cnonce or nc, and the short response.
    YQNHttpAuthState plain = digestState("Digest realm=\"zv\", nonce=\"n0\", qop=\"auth-int\"");
    const std::string second = answer(&plain, "user:pw", "/x", "POST");
    EXPECT_EQ(second.find("qop="), std::string::npos);
    EXPECT_EQ(second.find("cnonce="), std::string::npos);
    EXPECT_EQ(second.find("nc="), std::string::npos);
    EXPECT_EQ(field(second, "response"), md5Hex(md5Hex("user:zv:pw") + ":n0:" + md5Hex("POST:/x")));

    YQNHttpAuthState sess = digestState("Digest realm=\"zv\", nonce=\"n0\", algorithm=\"MD5-sess\", qop=\"auth\"");
    const std::string third = answer(&sess, "user:pw");
    const std::string sessHa1 = md5Hex(md5Hex("user:zv:pw") + ":n0:" + field(third, "cnonce"));
    EXPECT_EQ(field(third, "response"),
              md5Hex(sessHa1 + ":n0:00000001:" + field(third, "cnonce") + ":auth:" + md5Hex("GET:/p")));
    EXPECT_EQ(field(third, "algorithm"), "MD5-sess");

    YQNHttpAuthState other = digestState("Digest realm=\"zv\", nonce=\"n0\", algorithm=\"SHA-256\"");
    EXPECT_EQ(answer(&other, "user:pw"), "(null)");
}

TEST(YQNHttpAuth, DigestQuotesAreEscapedAndLineBreaksRefused) {
    // The challenge's escapes are undone when parsed and made again when answered.
    YQNHttpAuthState s = digestState("Digest realm=\"a\\\"b\\\\c\", nonce=\"n\\\"0\", qop=\"auth\"");
    EXPECT_STREQ(s.realm, "a\"b\\c");
    const std::string line = answer(&s, "us%22er:pw");
    EXPECT_NE(line.find("realm=\"a\\\"b\\\\c\""), std::string::npos) << line;
    EXPECT_NE(line.find("nonce=\"n\\\"0\""), std::string::npos) << line;
    EXPECT_NE(line.find("username=\"us\\\"er\""), std::string::npos) << line;
    EXPECT_EQ(field(line, "response"),
              md5Hex(md5Hex("us\"er:a\"b\\c:pw") + ":n\"0:00000001:" + field(line, "cnonce") + ":auth:" +
                     md5Hex("GET:/p")));

    const struct {
        const char* credentials;
        const char* path;
    } refused[] = {
        {"u%0d%0aX-Evil: 1:pw", "/p"}, {"user:p%0aw", "/p"}, {"user:p%00w", "/p"}, {"us%00er:pw", "/p"},
        {"user:pw", "/p\r\nX-Evil: 1"},
    };
    for (const auto& r : refused) {
        YQNHttpAuthState fresh = digestState("Digest realm=\"zv\", nonce=\"n\", qop=\"auth\"");
        EXPECT_EQ(answer(&fresh, r.credentials, r.path), "(null)") << r.credentials;
    }
}

} // namespace
