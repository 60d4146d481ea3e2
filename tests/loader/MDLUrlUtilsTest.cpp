/*
 * Checks the URL helpers against exact texts: which characters each encoding context keeps, how
 * whole URLs are normalised, and what the readers take from queries, hosts and addresses. Larger
 * sets of cases stand in tables walked by one loop. Helpers that give text as a char pointer
 * allocate an array which the test frees with delete[]. On empty input some of them leave the
 * output pointer alone while others return null, and the tests tell the two apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader/core/MDLIdentifier.h"
#include "loader/core/MDLUrlUtils.h"

namespace {

using namespace com::xq::zvm::mdlv2;

// The pointer starts as null, so a call that writes nothing shows as "<null>".
std::string normalised(const char* url) {
    char* out = nullptr;
    urlEncode(url, out);
    std::string text = out ? out : "<null>";
    delete[] out;
    return text;
}

TEST(MDLUrlEncode, CharacterContexts) {
    // Kept besides letters and digits, per context.
    const struct {
        int context;
        const char* kept;
    } rows[] = {
        {0, "!\"$&'()*+,-.:;<=>[]_~"}, {1, "$&+,-./:;=@_~"}, {2, "$&+-.:=@_~"},        {3, "$&+,-.;=_~"},
        {4, "-._~"},                   {5, "!$&()*+,-./:;=?@_~"}, {-1, "-._~"}, {6, "-._~"},
    };
    // Contexts -1 and 6 have no set of their own and keep the same four characters as context 4.
    for (const auto& row : rows) {
        std::string kept;
        // Starts at 1 because a zero byte ends a text. Characters are gathered in rising byte
        // order, so the expected texts have to be in that order too.
        for (int c = 1; c < 256; ++c) {
            const char ch = static_cast<char>(c);
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!isNeedEncode(ch, row.context) && !alnum) kept += ch;
            if (alnum) {
                EXPECT_FALSE(isNeedEncode(ch, row.context));
            }
        }
        EXPECT_EQ(kept, row.kept) << row.context;
    }
    std::string allowed;
    for (int c = 1; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (isAllowedChar(ch) && !alnum) allowed += ch;
    }
    // The percent sign is not allowed, so a text holding an escape does not pass as made of
    // allowed characters alone.
    EXPECT_EQ(allowed, "!#$&'()*+,-./:;=?@[]_~");
}

TEST(MDLUrlEncode, Encoders) {
    EXPECT_EQ(urlStrEncode("a b", 4), "a%20b");
    // A letter of two UTF-8 bytes becomes two escapes, one for each byte.
    EXPECT_EQ(urlStrEncode("\xC3\xA9", 4), "%C3%A9");
    EXPECT_EQ(urlStrEncode("a/b:c", 5), "a/b:c");
    // This encoder writes a space as a plus and uses lower-case hex digits, unlike urlStrEncode
    // above.
    EXPECT_EQ(urlEncode(std::string("a b/c~*")), "a+b%2fc~*");
    EXPECT_EQ(urlEncode(std::string("\xC3\xA9")), "%c3%a9");
    // Slashes keep parting the segments, while the one at the end is dropped.
    EXPECT_EQ(pathEncode("/a b/c;d/"), "/a%20b/c%3Bd");
    EXPECT_EQ(pathEncode(""), "");
    // The first equals sign parts key from value; a later one belongs to the value and is escaped.
    EXPECT_EQ(queryKeyValueEncode("k=v=w"), "k=v%3Dw");
    EXPECT_EQ(queryKeyValueEncode("k v"), "k%20v");
    // Empty pairs at the front are dropped, those in the middle are kept.
    EXPECT_EQ(queryStrEncode("&a=1&&b=2"), "a=1&&b=2");
    EXPECT_EQ(queryStrEncode("&&a=1"), "a=1");

    // A marker that is not read through: finding it unchanged shows that the call wrote nothing.
    char* out = reinterpret_cast<char*>(0x1);
    urlEncodeNotAllowedChar("", out);
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
    // The percent sign itself becomes %25, so text that is already escaped would be escaped once
    // more.
    urlEncodeNotAllowedChar("a b%/?", out);
    EXPECT_STREQ(out, "a%20b%25/?");
    delete[] out;
}

TEST(MDLUrlEncode, WholeUrlNormaliser) {
    // The port and the parameter without a value stay, the fragment is cut off.
    EXPECT_EQ(normalised("http://h:8080/a b/c.mp4?k=v w&x#frag"), "http://h:8080/a%20b/c.mp4?k=v%20w&x");
    EXPECT_EQ(normalised("https://u s@h/p?"), "https://u%20s@h/p?");
    EXPECT_EQ(normalised("https://[::1]:443/p"), "https://[::1]:443/p");
    EXPECT_EQ(normalised("https://[2001:db8::1]/p"), "https://[2001:db8::1]/p");
    EXPECT_EQ(normalised("http://h/p/"), "http://h/p");
    char* untouched = reinterpret_cast<char*>(0x1);
    urlEncode(static_cast<const char*>(nullptr), untouched);
    urlEncode("", untouched);
    EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));
}

TEST(MDLUrlEncode, QueryComponentsAreNotEncodedTwice) {
    // The escape is decoded first and then encoded again, which gives the same text rather than
    // "a%2520b".
    EXPECT_EQ(urlStrEncodeByQueryComponent("a%20b"), "a%20b");
    EXPECT_EQ(urlStrEncodeByQueryComponent("a/b"), "a%2Fb");
    // The space is not an allowed character, so the text is decoded first, and this turns the plus
    // into a space too.
    EXPECT_EQ(urlStrEncodeByQueryComponent("a b+c"), "a%20b%20c");
    EXPECT_EQ(urlStrEncodeByQueryComponent("a+b"), "a%2Bb"); // all allowed: taken as it is
    // "%zz" is no valid escape, so its percent sign is taken literally.
    EXPECT_EQ(urlStrEncodeByQueryComponent("%zz x"), "%25zz%20x");
    EXPECT_EQ(urlStrEncodeByQueryComponent(""), "");
    EXPECT_EQ(urlStrEncodeByQueryComponent(nullptr), "");
}

TEST(MDLUrlParse, Readers) {
    EXPECT_EQ(parseQueryValue("a=1&p2p=1", "p2p="), 1);
    EXPECT_EQ(parseQueryValue("a=1&p2p=x", "p2p="), -1);
    // One digit is read, so 42 gives 4.
    EXPECT_EQ(parseQueryValue("cdn_type=42", "cdn_type="), 4);
    EXPECT_EQ(parseQueryValue("a=1", "p2p="), -1);
    EXPECT_EQ(parseQueryValue("", "p2p="), -1);
    EXPECT_EQ(parseQueryValue("p2p=1", ""), -1);
    EXPECT_EQ(parseStringQueryValue("a=1&k=value&z", "k="), "value");
    EXPECT_EQ(parseStringQueryValue("a=1&k=value", "k="), "value");
    EXPECT_EQ(parseStringQueryValue("a=1", "k="), "");
    EXPECT_EQ(parseStringQueryValue(nullptr, "k="), "");
    // The name is given with its ampersand here, and the value ends at the next one.
    EXPECT_EQ(parseUrlParameter("x?a=1&bt=5&c", "&bt="), "5");
    EXPECT_EQ(parseUrlParameter("x", "&bt="), "");

    char* uri = parseUri("http://h/p?q=1");
    EXPECT_STREQ(uri, "http://h/p");
    delete[] uri;
    uri = parseUri("http://h/p");
    EXPECT_STREQ(uri, "http://h/p");
    delete[] uri;
    // With nothing before the question mark the answer is null, not an empty text.
    EXPECT_EQ(parseUri("?q=1"), nullptr);
    EXPECT_EQ(parseUri(""), nullptr);

    EXPECT_EQ(urlHost("https://user@cdn.example:8443/a?b"), "cdn.example");
    // The brackets of an IPv6 host are removed along with the port.
    EXPECT_EQ(urlHost("http://[2001:db8::1]:80/x"), "2001:db8::1");
    EXPECT_EQ(urlHost(""), "");
    EXPECT_EQ(convertIpListToAddress("1.1.1.1,2.2.2.2,"), (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
}

// The number is multiplied by 1024, so bt=3 gives 3072. It has to follow an ampersand somewhere
// after a question mark that itself follows "://". The last bt with digits wins, so "bt=3&bt=x"
// still gives 3072, and text after the digits is ignored. A line break before it or a number too
// large gives 0.
TEST(MDLUrlParse, BitrateFromTheLastBtOfTheQuery) {
    const struct {
        const char* url;
        int bt;
    } rows[] = {
        {"http://h/p?a=1&bt=3", 3072},
        {"http://h/p?bt=3", 0},
        {"http://h/p?a=1&bt=3&c=2&bt=7", 7168},
        {"http://h/p?a=1&bt=3&bt=x", 3072},
        {"http://h/p&bt=3", 0},
        {"h/p?a=1&bt=3", 0},
        {"x?y://z&bt=3", 0},
        {"http://h/p?a=1&bt=12abc", 12288},
        {"http://h/p?a=1\n&bt=3", 0},
        {"http://h/p?a=1&bt=9999999999", 0},
    };
    for (const auto& row : rows) EXPECT_EQ(getBtFromQuery(row.url), row.bt) << row.url;
    // A long URL costs no recursion.
    std::string longUrl = "http://h/p?" + std::string(100000, 'a') + "&bt=2";
    EXPECT_EQ(getBtFromQuery(longUrl), 2048);
}

// Four parts of at most 255 are needed. Letters after the digits pass in the first part, as in
// "1x.2.3.4", but not in the last.
TEST(MDLUrlParse, IpAddresses) {
    for (const char* yes : {"0.0.0.0", "255.255.255.255", "10.1.2.3", "1x.2.3.4"}) EXPECT_TRUE(isIp(yes)) << yes;
    for (const char* no : {"256.1.1.1", "1.2.3.256", "1.2.3", "1.2.3.4.5", "1.2.3.4.", "1.2.3.4x", "a.2.3.4", "1..3.4",
                           "", "::1"}) {
        EXPECT_FALSE(isIp(no)) << no;
    }
}

TEST(MDLTsFileKey, PrefixAndPathDigest) {
    char* key = makeTsFileKey("pre", "http://h1/seg/1.ts?sign=x#f");
    // Scheme, host, port, query and fragment differ, yet the key is the same because the digest
    // covers the path alone.
    char* same = makeTsFileKey("pre", "https://h2:8080/seg/1.ts");
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, same);
    CHash hash;
    // Nine is the length of "/seg/1.ts" without its terminator.
    hash.add(reinterpret_cast<const uint8_t*>("/seg/1.ts"), 9);
    EXPECT_EQ(std::string(key), "pre_" + hash.getHashID().toStr());
    delete[] key;
    delete[] same;
    key = makeTsFileKey("pre", "relative/seg.ts");
    // A relative address still gets a key. Twelve characters cover "pre_" and the first eight
    // digits of the digest.
    EXPECT_EQ(std::string(key).substr(0, 12), "pre_00000000");
    delete[] key;
    EXPECT_EQ(makeTsFileKey("", "http://h/a.ts"), nullptr);
    EXPECT_EQ(makeTsFileKey("pre", nullptr), nullptr);
    // A host with no path after it gives null, unlike the relative address above.
    EXPECT_EQ(makeTsFileKey("pre", "http://h"), nullptr);
}

} // namespace
