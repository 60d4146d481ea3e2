// A cache file opened again at start: the data file with its node file
// (range records, original size, key, head data) read back and every
// claimed range read, as the loader does for a resource it cached before.
// The input is the node file; the data file is a fixed 6000 bytes. The
// first input byte picks the object's options, the rest is the node file.

#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/StorageFuzz.h"
#include "loader/storage/file/MDLFileReadWrite.h"

using namespace com::xq::zvm::mdlv2;

namespace {

const char* kKey = "fuzz-key";

std::string path() { return zvfuzz::tempDir() + "/res.mdl"; }

// The node file our writer leaves after the given writes.
std::string written(uint8_t options, std::initializer_list<std::pair<int64_t, int64_t>> writes, int64_t original) {
    unlink(path().c_str());
    unlink((path() + "nodeconf").c_str());
    {
        MDLFileReadWrite file(path().c_str(), kKey, 0, options & 1, false, 0, 0);
        file.setTaskType(1);
        if (file.open_l() != 0) return std::string();
        if (original) file.setOriginalFileSize(original);
        for (const auto& w : writes) {
            const std::vector<uint8_t> bytes = zvfuzz::dataBytes(w.first, static_cast<size_t>(w.second));
            file.write_l(bytes.data(), w.first, static_cast<long>(w.second));
        }
        file.close_l();
    }
    return std::string(1, static_cast<char>(options)) + zvfuzz::readFile(path() + "nodeconf");
}

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    return {
        written(0, {{0, 1000}}, 0),
        written(0, {{0, 100}, {200, 300}, {4000, 2000}}, 6000),
        written(1, {{0, 6000}}, 6000),
        written(0, {{0, 200}}, 1 << 20),
        std::string(1, '\0'),
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    const std::vector<uint8_t> bytes = zvfuzz::dataBytes(0, zvfuzz::kDataSize);
    if (!zvfuzz::writeFile(path(), bytes.data(), bytes.size())) return 0;
    if (!zvfuzz::writeFile(path() + "nodeconf", data + 1, size - 1)) return 0;
    {
        MDLFileReadWrite file(path().c_str(), kKey, 0, options & 1, false, (options & 2) ? 65536 : 0, 0);
        file.setTaskType((options & 4) ? 2 : 1);
        if (file.open_l() == 0) {
            zvfuzz::readClaimed(file);
            file.close_l();
        }
    }
    return 0;
}
