// A cached replay: a play task reads a fully cached 256 MiB resource through
// the legacy storage holder (its cache file found by the file manager),
// against cat of the same data file. Page cache warm, best of three; prints
// the times and the ratio (cat time / holder time; 1.0 is as fast as cat).

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/filemanager/MDLFileManager.h"
#include "loader/storage/holder/MDLStorageHolderLegacy.h"

using namespace com::xq::zvm::mdlv2;

namespace {

// 268435456 bytes, a whole number of both the 1 MiB writes (256) and the 64 KiB read pieces
// (4096).
constexpr int64_t kTotal = 256LL << 20;
constexpr int kRepeats = 3;
constexpr long kReadPiece = 64 << 10;

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The time includes starting the shell. A failing command ends the program, so it cannot pass as a
// very fast run.
double timeCommand(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds(start);
}

// Writes the data file directly, without a holder. The key has to be the one replay() asks for,
// and main runs this before opening the file manager, so that the file is there to be found.
void fillResource(const std::string& dataPath) {
    MDLFileReadWrite file(dataPath.c_str(), "replay", 0, 0, false, 0, 0);
    if (file.open_l() != 0) std::exit(1);
    file.setOriginalFileSize(kTotal);
    std::vector<uint8_t> data(1 << 20);
    // Only the low byte is kept: indexes 0, 1 and 2 give 7, 138 and 13 (269 - 256).
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    for (int64_t off = 0; off < kTotal; off += static_cast<int64_t>(data.size())) {
        if (file.write_l(data.data(), off, static_cast<long>(data.size())) != static_cast<long>(data.size())) {
            std::fprintf(stderr, "short write at %lld\n", static_cast<long long>(off));
            std::exit(1);
        }
    }
    file.close_l();
}

// Seconds for a play task to read the whole resource through a new holder.
double replay(MDLFileManager& files) {
    MDLTaskConfig config;
    config.fileKey = "replay";
    config.rawKey = "replay";
    config.requestPriority = 1;
    std::vector<uint8_t> buffer(static_cast<size_t>(kReadPiece));
    // Making, initialising and releasing the holder are timed along with the reads; the config and
    // the buffer are not.
    const auto start = std::chrono::steady_clock::now();
    MDLStorageHolderLegacy holder(&files, nullptr);
    holder.init(config);
    int64_t off = 0;
    while (off < kTotal) {
        const int n = holder.readAt(buffer.data(), static_cast<unsigned long>(kReadPiece), off);
        // Everything is cached and nothing downloads here, so waiting would not help: an empty
        // read is as fatal as an error.
        if (n <= 0) {
            std::fprintf(stderr, "replay stopped at %lld\n", static_cast<long long>(off));
            std::exit(1);
        }
        // Advances by what was really read, so a short read only costs another call.
        off += n;
    }
    holder.release();
    return seconds(start);
}

template <class F>
double best(F measure) {
    // Starts above any plausible time, so the first measurement replaces it.
    double result = 1e9;
    for (int i = 0; i < kRepeats; ++i) result = std::min(result, measure());
    return result;
}

} // namespace

int main() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mdl-bench-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer with its
    // own terminating zero.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return 1;
    const std::string dir = name.data();
    const std::string data = dir + "/replay.mdl";

    // Set before the file manager opens, so that it looks in the directory fillResource writes to.
    storageConfig().config(MDLConfigKey::cfg_cache_dir, MDLValue(dir.c_str()));
    fillResource(data);
    MDLFileManager files;
    if (files.open_l() != 0) return 1;

    timeCommand("cat '" + data + "' > /dev/null"); // warm the page cache
    const double cat = best([&] { return timeCommand("cat '" + data + "' > /dev/null"); });
    replay(files); // warm
    const double holder = best([&] { return replay(files); });

    std::printf("256 MiB cached replay, %ld KiB reads, best of %d, page cache warm\n", kReadPiece >> 10, kRepeats);
    std::printf("%-32s %8.3f s\n", "cat of the data file", cat);
    // The ratio is cat time over holder time: 0.10 s against 0.05 s prints 2.00x, so above 1 the
    // holder is the faster one.
    std::printf("%-32s %8.3f s   ratio vs cat %.2fx (goal 0.5x)\n", "legacy holder readAt", holder, cat / holder);

    files.close_l();
    unlink(data.c_str());
    unlink((data + "nodeconf").c_str());
    // rmdir removes only empty directories, so the files and these subdirectories go before the
    // directory itself.
    for (const char* sub : {"/mdlManual", "/mdlDownload"}) rmdir((dir + sub).c_str());
    unlink((dir + "/ioStatInfo.json").c_str());
    rmdir(dir.c_str());
    return 0;
}
