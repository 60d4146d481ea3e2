// The file box found at the end of a cache data file: its length fields,
// CRC, node records and key, read back as the transport does when it opens
// a cached file. The input is the whole file.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "network/libyqn/libutil/YQNFileBox.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

// Seeds are made by the real writer: fileOf stores some data, has save_filebox add the box, and
// returns the resulting bytes. The harness writes each input to a temporary file and runs
// read_filebox over it twice, with truncate 0 and then 1. Reading uses this key both times, so the
// seeds written with no key or another one cover the case where the keys differ.
const char* kKey = "fuzz-file-key";

std::string fileOf(const std::string& data, const std::vector<YQNFileNode>& ranges, const char* key) {
    const std::string path = zvfuzz::tempDir() + "/seed.box";
    zvfuzz::writeFile(path, data);
    std::vector<YQNFileNode> nodes = ranges;
    // The links point into the local vector, so they are set only once it has its final size;
    // growing it later would leave them dangling.
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        nodes[i].prev = i ? &nodes[i - 1] : nullptr;
    }
    // O_APPEND puts the box after the data already in the file instead of over its start.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    // An empty list goes in as null, because &nodes[0] is not valid on an empty vector.
    save_filebox(fd, 7, nodes.empty() ? nullptr : &nodes[0], key);
    ::close(fd);
    std::string out;
    const int rd = ::open(path.c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(rd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(rd);
    return out;
}

YQNFileNode node(int64_t offset, int64_t length) {
    YQNFileNode n{};
    n.offset = offset;
    n.length = length;
    n.saved_length = length;
    return n;
}

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string data(200, 'd');
    return {
        fileOf(data, {node(0, 100)}, kKey),
        fileOf(data, {node(0, 10), node(50, 20), node(150, 50)}, kKey),
        fileOf(data, {node(0, 10)}, nullptr),
        fileOf("", {}, kKey),
        fileOf(data, {node(0, 10)}, "another-key"),
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = zvfuzz::tempDir() + "/data.box";
    if (!zvfuzz::writeFile(path, data, size)) return 0;
    // The file is opened anew for each pass but not rewritten, so the second pass sees whatever
    // the first left on disk.
    for (int truncate = 0; truncate < 2; ++truncate) {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return 0;
        YQNFileNode* first = nullptr;
        read_filebox(fd, path.c_str(), &first, kKey, truncate);
        while (first) {
            // The list belongs to the caller, and next must be read before its node is freed.
            YQNFileNode* next = first->next;
            av_free(first);
            first = next;
        }
        ::close(fd);
    }
    return 0;
}
