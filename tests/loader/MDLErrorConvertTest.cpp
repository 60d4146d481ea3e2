/*
 * Pins the mapping between three kinds of error number: HTTP statuses, FFmpeg's negative error
 * values and the loader's own codes from -30000 downwards. Tables drive the conversions one
 * direction at a time, and the rows do not depend on their order. The directions are not inverses:
 * several statuses fold into one catch-all code, so a trip through FFmpeg's values can lose the
 * exact status.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

extern "C" {
#include <libavutil/error.h>
}

#include "loader/core/MDLErrorConvert.h"

namespace {

using namespace com::xq::zvm::mdlv2;

// libavutil names no tag for 408, so it is built with the macro behind the named ones. FFERRTAG
// packs its four bytes lowest first and negates the result: 0x383034F8 becomes 0xC7CFCB08.
const int kTag408 = FFERRTAG(0xF8, '4', '0', '8');

TEST(MDLErrorConvert, TagsHaveTheirBitPatterns) {
    EXPECT_EQ(static_cast<uint32_t>(AVERROR_HTTP_BAD_REQUEST), 0xCFCFCB08u);
    EXPECT_EQ(static_cast<uint32_t>(AVERROR_HTTP_NOT_FOUND), 0xCBCFCB08u);
    EXPECT_EQ(static_cast<uint32_t>(kTag408), 0xC7CFCB08u);
    EXPECT_EQ(static_cast<uint32_t>(AVERROR_HTTP_OTHER_4XX), 0xA7A7CB08u);
    EXPECT_EQ(static_cast<uint32_t>(AVERROR_HTTP_SERVER_ERROR), 0xA7A7CA08u);
}

TEST(MDLErrorConvert, StatusToFFmpeg) {
    // A status of -1 counts as no error, just like 200. Redirects and 600 have no HTTP tag and
    // become a plain EIO.
    const struct {
        int status;
        int err;
    } rows[] = {
        {200, 0},
        {206, 0},
        {-1, 0},
        {302, AVERROR(EIO)},
        {399, AVERROR(EIO)},
        {600, AVERROR(EIO)},
        {400, AVERROR_HTTP_BAD_REQUEST},
        {401, AVERROR_HTTP_UNAUTHORIZED},
        {403, AVERROR_HTTP_FORBIDDEN},
        {404, AVERROR_HTTP_NOT_FOUND},
        {408, kTag408},
        {402, AVERROR_HTTP_OTHER_4XX},
        {416, AVERROR_HTTP_OTHER_4XX},
        {499, AVERROR_HTTP_OTHER_4XX},
        {500, AVERROR_HTTP_SERVER_ERROR},
        {503, AVERROR_HTTP_SERVER_ERROR},
        {599, AVERROR_HTTP_SERVER_ERROR},
    };
    for (const auto& row : rows) EXPECT_EQ(ff_convertStatusCodeToFFErr(row.status), row.err) << row.status;
}

TEST(MDLErrorConvert, StatusToLoader) {
    // A status with its own code becomes -30000 minus the status, so 416 gives -30416. Other 4xx
    // and 5xx fold into -30499 and -30599, as 418 and 507 do. Anything else is -30000, and
    // failOn2xx sends a success there too.
    const struct {
        int status;
        bool failOn2xx;
        int err;
    } rows[] = {
        {200, false, 0},      {299, false, 0},      {200, true, -30000},  {206, true, -30000},
        {400, false, -30400}, {401, false, -30401}, {403, false, -30403}, {404, false, -30404},
        {408, false, -30408}, {416, false, -30416}, {418, false, -30499}, {402, false, -30499},
        {500, false, -30500}, {505, false, -30505}, {507, false, -30599}, {302, false, -30000},
        {199, false, -30000}, {600, false, -30000},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ff_convertStatusCodeToMdlErr(row.status, row.failOn2xx), row.err) << row.status;
    }
}

TEST(MDLErrorConvert, LoaderToFFmpegAndStatus) {
    // Zero becomes EIO towards FFmpeg but 206 as a status. -30402 fits the number pattern, yet 402
    // converts to -30499, so it is treated as unknown. So is INT_MIN, whose negation does not fit
    // an int.
    const struct {
        int err;
        int ff;
        int status;
    } rows[] = {
        {0, AVERROR(EIO), 206},
        {-30400, AVERROR_HTTP_BAD_REQUEST, 400},
        {-30401, AVERROR_HTTP_UNAUTHORIZED, 401},
        {-30403, AVERROR_HTTP_FORBIDDEN, 403},
        {-30404, AVERROR_HTTP_NOT_FOUND, 404},
        {-30408, kTag408, 408},
        {-30416, AVERROR_HTTP_OTHER_4XX, 416},
        {-30499, AVERROR_HTTP_OTHER_4XX, 500},
        {-30500, AVERROR_HTTP_SERVER_ERROR, 500},
        {-30501, AVERROR_HTTP_SERVER_ERROR, 501},
        {-30505, AVERROR_HTTP_SERVER_ERROR, 505},
        {-30599, AVERROR_HTTP_SERVER_ERROR, 500},
        {-30000, AVERROR(EIO), 500},
        {-30402, AVERROR(EIO), 500},
        {INT_MIN, AVERROR(EIO), 500},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ff_convertMdlErrToFFErr(row.err), row.ff) << row.err;
        EXPECT_EQ(ff_convertMdlErrToStatusCode(row.err), row.status) << row.err;
    }
}

TEST(MDLErrorConvert, FFmpegToLoader) {
    // -30416 goes out as AVERROR_HTTP_OTHER_4XX and comes back as -30499. An errno is accepted
    // with either sign and leaves negative, and a code already in the loader's range passes
    // through unchanged.
    const struct {
        int ff;
        int err;
    } rows[] = {
        {AVERROR_HTTP_SERVER_ERROR, -30599},
        {AVERROR_HTTP_OTHER_4XX, -30499},
        {kTag408, -30408},
        {AVERROR_HTTP_NOT_FOUND, -30404},
        {AVERROR_HTTP_FORBIDDEN, -30403},
        {AVERROR_HTTP_UNAUTHORIZED, -30401},
        {AVERROR_HTTP_BAD_REQUEST, -30400},
        {ETIMEDOUT, AVERROR(ETIMEDOUT)},
        {AVERROR(ETIMEDOUT), AVERROR(ETIMEDOUT)},
        {AVERROR_EOF, AVERROR_EOF},
        {0, 0},
        {-30404, -30404},
    };
    for (const auto& row : rows) EXPECT_EQ(ff_convertFFErrToMdl(row.ff), row.err) << row.ff;
}

// Only a redirect loop and a rejected certificate are final; an HTTP error
// status, a timeout and a plain I/O error keep their own handling.
TEST(MDLErrorConvert, FinalErrors) {
    const struct {
        int err;
        bool final;
    } rows[] = {{-30301, true}, {-30302, true}, {-30308, true}, {kMdlErrCertRejected, true},
                {-30000, false}, {-30404, false}, {-30599, false}, {-5, false}, {-10010, false}, {0, false}};
    for (const auto& row : rows) EXPECT_EQ(ff_mdlErrIsFinal(row.err), row.final) << row.err;
}

} // namespace
