#pragma once

// The file box: a trailer appended to a cache data file recording its cached
// byte ranges and its cache key, found again from the end of the file.
//
// Layout (little-endian), L bytes: L, "zvmf", CRC of the node records, N,
// the writer's 64-bit value, 8 zero bytes; the node box (48N + 8, "mfni",
// N records of 48 bytes); optionally the key box (K + 8, "fkey", the key);
// then L and "zvmf" again.

#include <stdint.h>

extern "C" {

// A node of the caller's range list: 48 bytes of record, then the links.
typedef struct YQNFileNode {
    int64_t offset;       // start of the cached range
    int64_t offset2;      // a second offset field
    int64_t length;       // length of the range
    int64_t saved_length; // length as last saved
    uint8_t extra[16];
    struct YQNFileNode* next;
    struct YQNFileNode* prev;
} YQNFileNode;

#define YQN_FILE_NODE_RECORD_SIZE 48

// Appends a box for the list (key may be null) at the end of the file.
// Nothing is written for a descriptor of 0 or less.
void save_filebox(int fd, int64_t value, const YQNFileNode* first, const char* key);

// Reads the box at the end of the file (`fd` on the file at `path`), checks
// it against `key` (required), and with `truncate` cuts it off the file.
// 0 with the rebuilt list (nodes from av_malloc, freed one by one by the
// caller), or -1 with *first null. Lengths read from the file are checked
// against the file and the box: nothing outside either is read.
int read_filebox(int fd, const char* path, YQNFileNode** first, const char* key, int truncate);

} // extern "C"
