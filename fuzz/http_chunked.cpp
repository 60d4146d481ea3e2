// Chunked bodies: the HTTP client's reader behind a fixed 200 head with
// "Transfer-Encoding: chunked"; the input (after its options byte) is the body.
#define HTTP_FUZZ_PREFIX "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
#include "fuzz/http_client.cpp"
