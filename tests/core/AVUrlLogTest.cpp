#include "core/utils/AVUrlLog.h"

#include <gtest/gtest.h>

namespace {

using com::xq::zvm::utils::av_url_for_log;

TEST(AVUrlLogTest, UserInformationAndQueryAreHidden) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"http://host/a.mp4", "http://host/a.mp4"},
        {"http://host/a.mp4?token=secret&x=1", "http://host/a.mp4?..."},
        {"https://user:pass@host:8080/a.mp4", "https://***@host:8080/a.mp4"},
        {"https://user:p@ss@host/a?sig=1", "https://***@host/a?..."},
        {"http://host/a@b.mp4", "http://host/a@b.mp4"},
        {"http://user@host?q=1", "http://***@host?..."},
        {"http://host/a#frag", "http://host/a?..."},
        {"/local/file.mp4", "/local/file.mp4"},
        {"mem://qash", "mem://qash"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(av_url_for_log(c.url), c.expected) << c.url;
    EXPECT_EQ(av_url_for_log(nullptr), "");
}

} // namespace
