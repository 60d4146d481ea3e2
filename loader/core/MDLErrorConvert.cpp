/*
 * Maps failures between HTTP statuses, the loader's negative numbers and FFmpeg codes, and puts
 * loader errors into words. Two small tables drive it: tagOfStatus lists the statuses that have an
 * FFmpeg tag, hasOwnLoaderError those that keep their own loader number, and the rest fall into a
 * 4xx, 5xx or general class. The tables differ, so a trip through FFmpeg can lose detail: 416
 * becomes -30416, then AVERROR_HTTP_OTHER_4XX, then -30499.
 */
#include "loader/core/MDLErrorConvert.h"

#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// A request timeout, tagged the way FFmpeg tags its HTTP errors.
constexpr int kHttpRequestTimeout = FFERRTAG(0xF8, '4', '0', '8');

// The FFmpeg tag of a status with one of its own; 0 for the others.
int tagOfStatus(int status) {
    switch (status) {
    case 400:
        return AVERROR_HTTP_BAD_REQUEST;
    case 401:
        return AVERROR_HTTP_UNAUTHORIZED;
    case 403:
        return AVERROR_HTTP_FORBIDDEN;
    case 404:
        return AVERROR_HTTP_NOT_FOUND;
    case 408:
        return kHttpRequestTimeout;
    default:
        return 0;
    }
}

// Wider than tagOfStatus: 416 and 500 to 505 have loader numbers but no tag of their own. The list
// serves both directions, so a status added here also becomes one that
// ff_convertMdlErrToStatusCode hands back.
bool hasOwnLoaderError(int status) {
    switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 408:
    case 416:
    case 500:
    case 501:
    case 502:
    case 503:
    case 504:
    case 505:
        return true;
    default:
        return false;
    }
}

} // namespace

int ff_convertStatusCodeToFFErr(int status) {
    if (status < 300) return 0;
    // Tags are nonzero, so 0 can mean "no tag" and let the class checks below decide. A 3xx, or
    // anything from 600 up, passes them all and ends as AVERROR(EIO).
    if (const int tag = tagOfStatus(status)) return tag;
    if (status >= 400 && status <= 499) return AVERROR_HTTP_OTHER_4XX;
    if (status >= 500 && status <= 599) return AVERROR_HTTP_SERVER_ERROR;
    return AVERROR(EIO);
}

int ff_convertMdlErrToFFErr(int err) {
    switch (err) {
    case -30599:
    case -30500:
    case -30501:
    case -30502:
    case -30503:
    case -30504:
    case -30505:
        return AVERROR_HTTP_SERVER_ERROR;
    case -30499:
    case -30416:
        return AVERROR_HTTP_OTHER_4XX;
    case -30408:
    case -30404:
    case -30403:
    case -30401:
    case -30400:
        // Undoes -(30000 + status): -30404 gives 404. Each case above needs an entry in
        // tagOfStatus, or the error would turn into 0, which reads as success.
        return tagOfStatus(-err - 30000);
    default:
        return AVERROR(EIO);
    }
}

int ff_convertStatusCodeToMdlErr(int status, bool failOn2xx) {
    if (status >= 200 && status <= 299 && !failOn2xx) return 0;
    // Must come before the class checks, which would flatten 404 to -30499. Worked values: 404
    // gives -30404, 418 gives -30499, 507 gives -30599, and 302 gives -30000.
    if (hasOwnLoaderError(status)) return -(30000 + status);
    if (status >= 400 && status <= 499) return -30499;
    if (status >= 500 && status <= 599) return -30599;
    return -30000;
}

int ff_convertFFErrToMdl(int err) {
    switch (err) {
    case AVERROR_HTTP_SERVER_ERROR:
        return -30599;
    case AVERROR_HTTP_OTHER_4XX:
        return -30499;
    case kHttpRequestTimeout:
        return -30408;
    case AVERROR_HTTP_NOT_FOUND:
        return -30404;
    case AVERROR_HTTP_FORBIDDEN:
        return -30403;
    case AVERROR_HTTP_UNAUTHORIZED:
        return -30401;
    case AVERROR_HTTP_BAD_REQUEST:
        return -30400;
    default:
        // AVERROR(EIO) is already negative and passes through, so the result is never positive.
        return err > 0 ? -err : err;
    }
}

bool ff_mdlErrIsFinal(int err) { return (err <= -30300 && err >= -30399) || err == kMdlErrCertRejected; }

std::string ff_mdlErrText(int err, int status) {
    const std::string answered = status >= 100 ? "the server answered HTTP " + std::to_string(status) : std::string();
    if (err == kMdlErrCertRejected) return "the server's certificate was rejected";
    if (err == kMdlErrTooManyErrors) {
        return "too many errors" + (status >= 400 ? ", the last: " + answered : std::string());
    }
    // Tested before the wider range below, which contains these numbers and would word -30302 as a
    // plain HTTP answer.
    if (err <= -30300 && err >= -30399) return "too many redirects (HTTP " + std::to_string(-err - 30000) + ")";
    if (err <= -30000 && err >= -30599) {
        // The real status wins over the number, since -30599 alone cannot tell a 507 from a 520.
        if (status >= 400) return answered;
        if (err == -30499) return "the server answered an HTTP client error (4xx)";
        if (err == -30599) return "the server answered an HTTP server error (5xx)";
        if (err == -30000) return "the server's answer failed";
        return "the server answered HTTP " + std::to_string(-err - 30000);
    }
    if (err == -10008) return "the resource on the server changed its size";
    // Small negatives are negated errno values. The text is copied into the returned string, so it
    // does not depend on strerror's own buffer.
    if (err < 0 && err > -4096) return std::strerror(-err);
    char words[AV_ERROR_MAX_STRING_SIZE] = {};
    if (err < 0 && av_strerror(err, words, sizeof(words)) == 0) return words;
    return "loader error " + std::to_string(err);
}

int ff_convertMdlErrToStatusCode(int err) {
    if (err == 0) return 206;
    // Widened before negating, because the negation of the smallest int does not fit an int. The
    // range test below then makes the cast back lossless: -30416 gives 416, while -30499 gives
    // 499, which is not in the list, and so 500.
    const long long status = -static_cast<long long>(err) - 30000;
    if (status != 500 && status >= 400 && status <= 505 && hasOwnLoaderError(static_cast<int>(status))) {
        return static_cast<int>(status);
    }
    return 500;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
