/*
 * Appends an index box to an open cache data file, and later finds it, checks it and rebuilds the
 * node list from it. Saving gathers the records into one buffer first, because their CRC goes into
 * the header, which is written before them. Reading starts from the last eight bytes: they give
 * the box's length, which leads back to the header, the node box and the boxes behind it. Both
 * sides share the size constants and tags, so their layouts must change together, and both move
 * the descriptor's file offset.
 */
#include "network/libyqn/libutil/YQNFileBox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "network/libyqn/libutil/YQNLog.h"

extern "C" {
#include <libavutil/crc.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
}

#define UNIT "filebox"

namespace {

// MKTAG puts its first character in the lowest byte, so writing the value with AV_WL32 leaves the
// four letters in reading order in the file.
const uint32_t kMagic = MKTAG('z', 'v', 'm', 'f');
const uint32_t kNodeTag = MKTAG('m', 'f', 'n', 'i');
const uint32_t kKeyTag = MKTAG('f', 'k', 'e', 'y');
const int64_t kHeaderSize = 32;
// A box is a 32-bit length and a 32-bit tag, then the body. The length counts these eight bytes
// too, so a five-byte key gives 13.
const int64_t kBoxHeaderSize = 8;
const int64_t kTrailerSize = 8;

uint32_t nodeCrc(const uint8_t* records, size_t size) {
    return av_crc(av_crc_get_table(AV_CRC_16_ANSI), 0, records, size);
}

// True only when all of size was read. End of file and a read error both stop the loop, and got
// then holds the bytes that did arrive.
bool readAt(int fd, int64_t position, void* buf, int64_t size, int64_t* got) {
    *got = 0;
    if (lseek(fd, position, SEEK_SET) < 0) return false;
    while (*got < size) {
        const ssize_t n = read(fd, static_cast<uint8_t*>(buf) + *got, static_cast<size_t>(size - *got));
        if (n <= 0) break;
        *got += n;
    }
    return *got == size;
}

void writeAll(int fd, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) return; // write errors are not reported
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void freeList(YQNFileNode* node) {
    while (node) {
        YQNFileNode* next = node->next;
        av_free(node);
        node = next;
    }
}

} // namespace

extern "C" {

void save_filebox(int fd, int64_t value, const YQNFileNode* first, const char* key) {
    if (fd <= 0) return;
    int64_t count = 0;
    for (const YQNFileNode* n = first; n; n = n->next) ++count;
    const int64_t keyLen = key ? static_cast<int64_t>(strlen(key)) : 0;
    // Two nodes and a five-byte key give 32 + 8 + 96 + 13 + 8 = 157 bytes.
    const int64_t total = kHeaderSize + kBoxHeaderSize + YQN_FILE_NODE_RECORD_SIZE * count +
                          (key ? kBoxHeaderSize + keyLen : 0) + kTrailerSize;
    if (total > UINT32_MAX) return; // the box's lengths are 32-bit

    const size_t recordsSize = static_cast<size_t>(YQN_FILE_NODE_RECORD_SIZE * count);
    uint8_t* records = static_cast<uint8_t*>(av_malloc(recordsSize ? recordsSize : 1));
    if (!records) return;
    size_t at = 0;
    for (const YQNFileNode* n = first; n; n = n->next, at += YQN_FILE_NODE_RECORD_SIZE) {
        // Four 64-bit fields and 16 extra bytes make up the 48 copied; the link pointers behind
        // them stay out of the file.
        memcpy(records + at, n, YQN_FILE_NODE_RECORD_SIZE);
    }
    uint8_t header[kHeaderSize] = {0};
    AV_WL32(header, static_cast<uint32_t>(total));
    AV_WL32(header + 4, kMagic);
    AV_WL32(header + 8, nodeCrc(records, recordsSize));
    AV_WL32(header + 12, static_cast<uint32_t>(count));
    AV_WL64(header + 16, static_cast<uint64_t>(value));

    // The box goes behind whatever the file holds now. A reader counts back from the end, so
    // nothing may be appended after it.
    lseek(fd, 0, SEEK_END);
    writeAll(fd, header, sizeof(header));
    uint8_t boxHeader[kBoxHeaderSize];
    AV_WL32(boxHeader, static_cast<uint32_t>(recordsSize + kBoxHeaderSize));
    AV_WL32(boxHeader + 4, kNodeTag);
    writeAll(fd, boxHeader, sizeof(boxHeader));
    writeAll(fd, records, recordsSize);
    if (key) {
        AV_WL32(boxHeader, static_cast<uint32_t>(keyLen + kBoxHeaderSize));
        AV_WL32(boxHeader + 4, kKeyTag);
        writeAll(fd, boxHeader, sizeof(boxHeader));
        writeAll(fd, key, static_cast<size_t>(keyLen));
    }
    // The header begins with L and the magic, so its first eight bytes serve as the trailer.
    writeAll(fd, header, kTrailerSize);
    av_free(records);
}

int read_filebox(int fd, const char* path, YQNFileNode** first, const char* key, int truncate) {
    if (first) *first = nullptr;
    if (!path || !first) return -1;
    struct stat st;
    // A failed stat counts as an empty file, which the trailer check then refuses.
    const int64_t fileSize = stat(path, &st) ? 0 : static_cast<int64_t>(st.st_size);
    uint8_t head[kHeaderSize];
    uint8_t* buffer = nullptr;
    int64_t bufferSize = 0;
    YQNFileNode* list = nullptr;
    int64_t got = 0;
    int64_t boxLen = 0;
    int64_t count = 0;
    int64_t recordsSize = 0;
    int64_t remaining = 0;
    int64_t position = 0;

    // The trailer: L and the magic.
    if (fileSize < kTrailerSize || !readAt(fd, fileSize - kTrailerSize, head, kTrailerSize, &got) ||
        !AV_RL32(head) || AV_RL32(head + 4) != kMagic) {
        YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "open fail.rSize:%d,head size:%d,head key:%x", static_cast<int>(got),
               got >= 4 ? static_cast<int>(AV_RL32(head)) : 0, got >= 8 ? AV_RL32(head + 4) : 0);
        goto fail;
    }
    boxLen = AV_RL32(head);
    // The smallest box allowed is 32 + 8 + 8 = 48 bytes, and one longer than the file would put
    // the header before its start.
    if (boxLen < kHeaderSize + kBoxHeaderSize + kTrailerSize || boxLen > fileSize) {
        YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "open fail.box.length:%lld,file size:%lld",
               static_cast<long long>(boxLen), static_cast<long long>(fileSize));
        goto fail;
    }

    // The header.
    position = fileSize - boxLen;
    // L and N are tested as signed numbers, so N must be at least 1 and a box saved from an empty
    // list is refused.
    if (!readAt(fd, position, head, kHeaderSize, &got) || static_cast<int32_t>(AV_RL32(head)) <= 0 ||
        AV_RL32(head + 4) != kMagic || static_cast<int32_t>(AV_RL32(head + 12)) < 1) {
        YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "open fail.rSize:%d,box.length:%d,box.head:%x", static_cast<int>(got),
               got >= 4 ? static_cast<int>(AV_RL32(head)) : 0, got >= 8 ? AV_RL32(head + 4) : 0);
        goto fail;
    }
    count = static_cast<int32_t>(AV_RL32(head + 12));
    recordsSize = YQN_FILE_NODE_RECORD_SIZE * count;
    // Checked before the record buffer is allocated: N = 2 needs 96 + 32 + 8 + 8 = 144 bytes, so a
    // smaller L cannot hold that many records.
    if (recordsSize + kHeaderSize + kBoxHeaderSize + kTrailerSize > boxLen) {
        YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "open fail.node num:%lld,box.length:%lld",
               static_cast<long long>(count), static_cast<long long>(boxLen));
        goto fail;
    }
    position += kHeaderSize;

    // The node box.
    {
        uint8_t boxHeader[kBoxHeaderSize];
        if (!readAt(fd, position, boxHeader, kBoxHeaderSize, &got) ||
            AV_RL32(boxHeader) != static_cast<uint32_t>(recordsSize + kBoxHeaderSize) ||
            AV_RL32(boxHeader + 4) != kNodeTag) {
            YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "open fail.rSize:%d,head size:%d,key:%x,node_buf_size:%d",
                   static_cast<int>(got), got >= 4 ? static_cast<int>(AV_RL32(boxHeader)) : 0,
                   got >= 8 ? AV_RL32(boxHeader + 4) : 0, static_cast<int>(recordsSize));
            goto fail;
        }
        position += kBoxHeaderSize;
    }
    bufferSize = recordsSize;
    buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bufferSize)));
    if (!buffer || !readAt(fd, position, buffer, recordsSize, &got)) {
        YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "open fail");
        goto fail;
    }
    YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "node_buf_size:%d,box.crc:%d,rSize:%d", static_cast<int>(recordsSize),
           static_cast<int>(AV_RL32(head + 8)), static_cast<int>(got));
    if (nodeCrc(buffer, static_cast<size_t>(recordsSize)) != AV_RL32(head + 8)) {
        YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "open fail");
        goto fail;
    }
    position += recordsSize;

    // The list, in record order.
    {
        YQNFileNode* last = nullptr;
        for (int64_t i = 0; i < count; ++i) {
            // Zeroed memory leaves next null on the last node, and the copy covers the record
            // only, so no link comes from the file.
            YQNFileNode* node = static_cast<YQNFileNode*>(av_mallocz(sizeof(YQNFileNode)));
            if (!node) goto fail;
            memcpy(node, buffer + i * YQN_FILE_NODE_RECORD_SIZE, YQN_FILE_NODE_RECORD_SIZE);
            node->prev = last;
            if (last) {
                last->next = node;
            } else {
                list = node;
            }
            last = node;
        }
    }
    if (!key) goto fail; // the key is required

    // The boxes behind the node box, up to the trailer.
    YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "cache_file_key:%s", key);
    // With two nodes and a five-byte key, L is 157 and 157 - 136 = 21 bytes are left: 13 of key
    // box and 8 of trailer.
    remaining = boxLen - (recordsSize + kHeaderSize + kBoxHeaderSize);
    while (remaining > 0) {
        uint8_t boxHeader[kBoxHeaderSize];
        if (!readAt(fd, position, boxHeader, kBoxHeaderSize, &got)) break;
        position += kBoxHeaderSize;
        remaining -= kBoxHeaderSize;
        const uint32_t tag = AV_RL32(boxHeader + 4);
        // The trailer reads like a box header whose length is L, so it has to be caught before the
        // size check, which would refuse it.
        if (tag == kMagic && remaining == 0) break; // the trailer
        const int64_t size = AV_RL32(boxHeader);
        // The size must cover its own header, which keeps bodySize from going negative, and the
        // body must fit in what is left.
        if (size < kBoxHeaderSize || size - kBoxHeaderSize > remaining) {
            YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "open fail.box size:%lld,left:%lld", static_cast<long long>(size),
                   static_cast<long long>(remaining));
            goto fail;
        }
        const int64_t bodySize = size - kBoxHeaderSize;
        if (tag == kKeyTag) {
            // The records are already copied into nodes, so their buffer is reused for the key and
            // grown only if the key and its terminator need more room.
            if (bufferSize < bodySize + 1) {
                uint8_t* grown = static_cast<uint8_t*>(av_realloc(buffer, static_cast<size_t>(bodySize + 1)));
                if (!grown) goto fail;
                buffer = grown;
                bufferSize = bodySize + 1;
            }
            if (!readAt(fd, position, buffer, bodySize, &got)) goto fail;
            buffer[bodySize] = '\0';
            // Lengths are compared first, so memcmp sees two keys of the same length and a mere
            // prefix does not match.
            if (static_cast<int64_t>(strlen(key)) != bodySize) {
                YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "input filekey size:%dnot equal read file_key size:%d",
                       static_cast<int>(strlen(key)), static_cast<int>(bodySize));
                goto fail;
            }
            YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "read cache_file_key:%s", reinterpret_cast<char*>(buffer));
            if (memcmp(buffer, key, static_cast<size_t>(bodySize))) {
                YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "cache_file_key not equal open fail");
                goto fail;
            }
        }
        // A box with another tag is skipped by its length.
        position += bodySize;
        remaining -= bodySize;
    }

    // Cutting at fileSize - boxLen removes the box and leaves the data before it. The path is
    // tried when the descriptor cannot be truncated, for example because it is read-only; the call
    // is qualified because the parameter hides the function's name. If both fail, the whole read
    // fails.
    if (truncate && ftruncate(fd, fileSize - boxLen) && ::truncate(path, fileSize - boxLen)) goto fail;
    av_free(buffer);
    *first = list;
    YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "read file_box success:%s", path);
    return 0;

fail:
    freeList(list);
    *first = nullptr;
    YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "r_handle:%d", fd);
    av_free(buffer);
    return -1;
}

} // extern "C"
