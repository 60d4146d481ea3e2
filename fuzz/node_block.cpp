// The node file's block as the cache-file reader takes it: header (32- or
// 40-byte form), range records, file key and head-data boxes, trailer. The
// first input byte picks the header form and the key checked; the rest is
// the block.

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "loader/storage/file/MDLNodeFile.h"

using namespace com::xq::zvm::mdlv2::nodefile;

namespace {

std::vector<uint8_t> records(std::initializer_list<std::pair<int64_t, int64_t>> ranges) {
    std::vector<uint8_t> out;
    for (const auto& r : ranges) {
        put64(out, static_cast<uint64_t>(r.first));
        put64(out, 0);
        put64(out, static_cast<uint64_t>(r.second));
        put64(out, static_cast<uint64_t>(r.second));
        put64(out, 0);
        put64(out, 0);
    }
    return out;
}

std::string seed(uint8_t options, const std::vector<uint8_t>& recs, const char* key, const HeadData* head) {
    const std::vector<uint8_t> block =
        buildNodeBlock(recs.data(), static_cast<uint32_t>(recs.size() / kRecordSize), 6000, makeFlags(1, 2), key, head);
    return std::string(1, static_cast<char>(options)) + std::string(block.begin(), block.end());
}

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    HeadData head;
    head.present = true;
    head.version = 1;
    head.bytes.assign(kHeadDataSize, 0x47);
    return {
        seed(0, records({{0, 100}}), "fuzz-key", nullptr),
        seed(0, records({{0, 10}, {20, 30}, {100, 5000}}), "fuzz-key", &head),
        seed(0, records({}), "fuzz-key", nullptr),
        seed(0, records({{0, 100}}), "", nullptr),
        seed(1, records({{0, 100}}), "fuzz-key", nullptr),
        seed(2, records({{5, 1}}), "other-key", &head),
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    // The block in a buffer of its own size, as the reader gets it from disk.
    std::vector<uint8_t> block(data + 1, data + size);
    const char* key = (options & 2) ? "" : "fuzz-key";
    NodeBlock out;
    parseNodeBlock(block.empty() ? nullptr : block.data(), block.size(), options & 1, key, out);
    if (out.records && out.count) recordsValid(out.records, out.count);
    HeadData head;
    for (uint64_t at : {uint64_t(0), uint64_t(8), uint64_t(32), uint64_t(block.size())})
        parseHeadData(block.data(), block.size(), at, head);
    return 0;
}
