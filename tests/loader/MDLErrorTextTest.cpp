// The loader's words for its failures, which reach a host as the
// description of a failed play: each names its cause, and a rejected
// certificate is not "too many errors".

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "loader/core/MDLErrorConvert.h"

namespace {

using namespace com::xq::zvm::mdlv2;

TEST(MDLErrorText, EachFailureNamesItsCause) {
    const struct {
        int err;
        int status; // the last HTTP status the server answered, 0 none
        const char* says;
        const char* never;
    } rows[] = {
        {kMdlErrCertRejected, 0, "the server's certificate was rejected", "too many"},
        {kMdlErrTooManyErrors, 503, "too many errors, the last: the server answered HTTP 503", "certificate"},
        {kMdlErrTooManyErrors, 0, "too many errors", "HTTP"},
        {-30404, 404, "the server answered HTTP 404", "4xx"},
        // The status the loader's code folds into "other 5xx" is named.
        {-30599, 502, "the server answered HTTP 502", "5xx"},
        {-30599, 0, "HTTP server error (5xx)", "HTTP 0"},
        {-30302, 302, "too many redirects (HTTP 302)", "answered"},
        {-ECONNREFUSED, 0, "Connection refused", "loader error"},
        {-10008, 200, "changed its size", "HTTP"},
    };
    for (const auto& row : rows) {
        const std::string text = ff_mdlErrText(row.err, row.status);
        EXPECT_NE(text.find(row.says), std::string::npos) << row.err << ": " << text;
        EXPECT_EQ(text.find(row.never), std::string::npos) << row.err << ": " << text;
    }
    EXPECT_NE(kMdlErrCertRejected, kMdlErrTooManyErrors);
    EXPECT_TRUE(ff_mdlErrIsFinal(kMdlErrCertRejected));
    EXPECT_FALSE(ff_mdlErrIsFinal(kMdlErrTooManyErrors));
}

} // namespace
