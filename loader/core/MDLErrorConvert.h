#pragma once

// Conversions between HTTP statuses, the loader's errors (-(30000 + status)
// for the statuses it distinguishes, -30499 and -30599 for other 4xx and 5xx,
// -30000 otherwise) and FFmpeg errors (FFmpeg's HTTP error tags, AVERROR(EIO)).

#include <string>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// 0 below 300.
int ff_convertStatusCodeToFFErr(int status);
int ff_convertMdlErrToFFErr(int err);
// 0 for a 2xx status unless failOn2xx.
int ff_convertStatusCodeToMdlErr(int status, bool failOn2xx);
// A positive value that is no tag becomes its negation; other values stay.
int ff_convertFFErrToMdl(int err);
// 206 for 0; 500 for errors without a status of their own.
int ff_convertMdlErrToStatusCode(int err);

// The server's certificate was rejected by the verifier.
constexpr int kMdlErrCertRejected = -10012;
// Too many errors: the strategy's fatal error once the task's failures
// passed the number allowed.
constexpr int kMdlErrTooManyErrors = -10011;
// What the reader hands FFmpeg for a failure that no new open can mend: the
// player does not try such an open again.
constexpr int kFFErrOpenNotRetried = -499495;
// Whether another attempt cannot mend the loader error: a redirect loop
// (-(30000 + the last redirect's status)) or a rejected certificate.
bool ff_mdlErrIsFinal(int err);
// Words for a loader error, for a host: `status` is the last HTTP status the
// server answered (0 when none came), named where the error comes from it.
std::string ff_mdlErrText(int err, int status);

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
