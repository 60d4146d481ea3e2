// Cookie domains: which answering hosts may set a cookie for a domain, and
// which jar cookies a request's host text takes.
#include <gtest/gtest.h>

#include <string>

#include "network/libyqn/libnetwork/YQNHttpCommon.h"

namespace {

TEST(HttpCookieDomainTest, ADomainMatchesItsHostAndTheHostsBelowIt) {
    struct Row {
        const char* domain;
        const char* host;
        bool matches;
    };
    const Row rows[] = {
        {"example.com", "example.com", true},
        {".example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {".example.com", "a.b.example.com", true},
        {"EXAMPLE.com", "www.example.COM", true},
        {"example.com", "www.example.com:8080", true}, // the port is left out
        {"example.com", "badexample.com", false},      // a suffix, but not at a dot
        {"example.com", "badexample.com:80", false},
        {"www.example.com", "example.com", false}, // a domain below the host
        {"example.com", "example.com.evil", false},
        {"example.com", "xample.com", false},
        {"0.0.1", "127.0.0.1", false}, // an address matches only itself
        {"127.0.0.1", "127.0.0.1:8080", true},
        {"::1", "[::1]:8080", true},
        {"1", "[::1]", false},
        {"::1", "::1", true}, // a bare IPv6 literal keeps its colons
        {".", "example.com", false},
        {"", "example.com", false},
        {"example.com", "", false},
        {"example.com", ":80", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.domain) + " for " + row.host);
        EXPECT_EQ(row.matches, yqn_http_cookie_domain_matches(row.domain, row.host));
    }
    EXPECT_FALSE(yqn_http_cookie_domain_matches(nullptr, "example.com"));
    EXPECT_FALSE(yqn_http_cookie_domain_matches("example.com", nullptr));
}

TEST(HttpCookieDomainTest, AJarDomainIsASuffixOfTheHostText) {
    struct Row {
        const char* domain;
        const char* hostText;
        bool sent;
    };
    const Row rows[] = {
        {"example.com:8080", "www.example.com:8080", true},
        {"EXAMPLE.COM", "www.example.com", true},
        {"example.com", "www.example.com", true},
        {"ample.com", "example.com", true}, // any suffix, as the jar always did
        {"example.com", "example.com", true},
        {"", "example.com", true},
        {"example.com", "example.com:8080", false}, // the host text has the port
        {"www.example.com", "example.com", false},
        {"example.com", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.domain) + " for " + row.hostText);
        EXPECT_EQ(row.sent, yqn_http_cookie_domain_is_suffix(row.domain, row.hostText));
    }
    // A domain longer than the host text is not compared with what lies before
    // the host text, even where that would match.
    const char text[] = "www.example.com";
    EXPECT_FALSE(yqn_http_cookie_domain_is_suffix("www.example.com", text + 4));
    EXPECT_FALSE(yqn_http_cookie_domain_is_suffix("w.example.com", text + 4));
    EXPECT_TRUE(yqn_http_cookie_domain_is_suffix("example.com", text + 4));
}

} // namespace
