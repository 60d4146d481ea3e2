// A cache file of the second generation opened again at start: the meta
// file (ranges, block slots and CRCs, file id, head data, protected bytes)
// loaded as the file manager does, then the whole or block data file opened
// through it and every claimed range read. The first input byte picks the
// block configuration, the rest is the meta file; the data file is a fixed
// 6000 bytes.

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/StorageFuzz.h"
#include "loader/storage/file/MDLFileMeta.h"
#include "loader/storage/file/MDLFileReadWriteNg.h"

using namespace com::xq::zvm::mdlv2;

namespace {

const char* kKey = "fuzz-key";

std::string path() { return zvfuzz::tempDir() + "/res.mdl"; }

void configure(MDLFileReadWriteNg& file, uint8_t options) {
    // Small blocks so that a few thousand bytes span several of them.
    const int blockSize = (options & 1) ? 1024 : 0;
    file.SetDiskBlockFileCfg(blockSize, (options & 2) ? 4 : 16, (options >> 2) & 3, 0, 0);
}

std::unique_ptr<MDLFileReadWriteNg> make(uint8_t options) {
    auto meta = std::make_shared<MDLFileMeta>();
    meta->SetFileKey(kKey);
    meta->LoadFromDisk(path());
    std::unique_ptr<MDLFileReadWriteNg> file(new MDLFileReadWriteNg(path().c_str(), kKey, meta, 0, 0, false,
                                                                    (options & 32) ? 65536 : 0, 0));
    configure(*file, options);
    return file;
}

std::string written(uint8_t options, std::initializer_list<std::pair<int64_t, int64_t>> writes, int64_t original) {
    unlink(path().c_str());
    unlink((path() + "nodeconf").c_str());
    {
        auto file = make(options);
        if (file->open_l() != 0) return std::string();
        if (original) file->setOriginalFileSize(original);
        for (const auto& w : writes) {
            const std::vector<uint8_t> bytes = zvfuzz::dataBytes(w.first, static_cast<size_t>(w.second));
            file->write_l(bytes.data(), w.first, static_cast<long>(w.second));
        }
        file->close_l();
    }
    return std::string(1, static_cast<char>(options)) + zvfuzz::readFile(path() + "nodeconf");
}

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    return {
        written(0, {{0, 1000}}, 6000),
        written(0, {{0, 100}, {200, 300}, {4000, 2000}}, 6000),
        written(1 | 8, {{0, 3000}}, 6000),
        written(1 | 2 | 8, {{1024, 2048}, {5000, 1000}}, 6000),
        written(0, {{0, 6000}}, 6000),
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
    auto file = make(options);
    if (file->open_l() == 0) {
        zvfuzz::readClaimed(*file);
        file->close_l();
    }
    return 0;
}
