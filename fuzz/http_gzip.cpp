// Compressed bodies: the HTTP client's inflater behind a fixed 200 head with
// "Content-Encoding: gzip" (no length: read to the end of the connection).
#define HTTP_FUZZ_PREFIX "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n"
#include "fuzz/http_client.cpp"
