#pragma once

// What the HTTP client's two halves (opening; body, closing and serving)
// share. Not part of the client's interface.

#include "network/libyqn/libnetwork/YQNHttpParser.h"

namespace com {
namespace xq {
namespace mediakit {
namespace yqn {
namespace detail {

void notify(YQNHttpContext* ctx, YQNHttpParserNotifyKey key, int64_t value, const char* text, int64_t value2 = 0);
int strategyValue(YQNHttpContext* ctx, YQNHttpParserStrategyKey key);
void reportError(YQNHttpContext* ctx, YQNHttpParserErrorType type, int code, const char* text);

// One read of the connection, timed and judged when the strategy asks.
int lowerRead(YQNHttpContext* ctx, unsigned char* buf, int size);
// One line into `line` (at most size-1 characters kept); every byte read
// counts against `budget`, and a line that exhausts it is invalid data.
int readBoundedLine(YQNHttpContext* ctx, char* line, int size, size_t* budget);
// Reads and interprets a response (or, serving, a request) header.
int readHeader(YQNHttpContext* ctx);
// The attempts of one open, from `location`; 0 or a negative code.
int openLoop(YQNHttpContext* ctx, AVDictionary** options);
// Offers the connection to the pool when its response is complete (or, for
// a redirect, wholly received).
void handBack(YQNHttpContext* ctx, bool redirect);
// Answers a client in server mode.
int httpAnswer(YQNHttpContext* ctx, int code);

bool isExitOrEof(int code);

} // namespace detail
} // namespace yqn
} // namespace mediakit
} // namespace xq
} // namespace com
