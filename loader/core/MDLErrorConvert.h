#pragma once

// Conversions between HTTP statuses, the loader's errors (-(30000 + status)
// for the statuses it distinguishes, -30499 and -30599 for other 4xx and 5xx,
// -30000 otherwise) and FFmpeg errors (FFmpeg's HTTP error tags, AVERROR(EIO)).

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

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
