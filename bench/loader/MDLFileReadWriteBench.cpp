// Writes then reads 256 MiB through a cache file and compares with dd writing
// and cat reading a file of the same size (page cache warm). Prints the times
// and the ratios (baseline time / cache-file time; 1.0 is as fast as the tool).

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "loader/storage/file/MDLFileReadWrite.h"

using com::xq::zvm::mdlv2::MDLFileReadWrite;

namespace {

// Has to equal what dd writes in main (1 MiB times 256), because the ratios divide plain times and
// don't correct for size. It must also be a multiple of each piece size, since writeCacheFile only
// writes whole pieces.
constexpr int64_t kTotal = 256LL << 20;
constexpr int kRepeats = 3;

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The time covers starting the shell and the tool as well as the copy itself, so the baselines
// carry that small extra cost.
double timeCommand(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds(start);
}

// The cache file has a companion whose name is the path with "nodeconf" appended, here
// cached.mdlnodeconf. Unlink results are ignored, so a first call with neither file present is
// fine.
void removeFiles(const std::string& path) {
    unlink(path.c_str());
    unlink((path + "nodeconf").c_str());
}

// Seconds to write the whole resource in pieces of `piece` bytes.
double writeCacheFile(const std::string& path, long piece) {
    // Each repeat starts with no file, so no run finds bytes left by the one before.
    removeFiles(path);
    std::vector<uint8_t> data(static_cast<size_t>(piece));
    // The sequence starts 7, 138, 13 (269 modulo 256). As 131 is odd, every 256 bytes in a row
    // hold each value once.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    MDLFileReadWrite file(path.c_str(), "bench-key", 0, 0, false, 0, 0);
    file.setTaskType(1);
    if (file.open_l() != 0) std::exit(1);
    file.setOriginalFileSize(kTotal);
    const auto start = std::chrono::steady_clock::now();
    // With 64 KiB pieces this makes 4096 writes, the last at offset 268369920.
    for (int64_t off = 0; off < kTotal; off += piece) {
        if (file.write_l(data.data(), off, piece) != piece) {
            std::fprintf(stderr, "short write at %lld\n", static_cast<long long>(off));
            std::exit(1);
        }
    }
    // The clock stops before close_l, so work done on closing is not counted; readCacheFile does
    // the same.
    const double elapsed = seconds(start);
    file.close_l();
    return elapsed;
}

// Needs the complete file that writeCacheFile left at the same path. Only byte counts are checked,
// not the contents.
double readCacheFile(const std::string& path, long piece) {
    std::vector<uint8_t> data(static_cast<size_t>(piece));
    MDLFileReadWrite file(path.c_str(), "bench-key", 0, 0, false, 0, 0);
    if (file.open_l() != 0) std::exit(1);
    const auto start = std::chrono::steady_clock::now();
    int64_t off = 0;
    while (off < kTotal) {
        const long n = file.read_l(data.data(), off, piece);
        if (n <= 0) {
            std::fprintf(stderr, "short read at %lld\n", static_cast<long long>(off));
            std::exit(1);
        }
        // A read may return less than a piece, so the offset moves by what arrived; zero or a
        // negative result before kTotal ends the program.
        off += n;
    }
    const double elapsed = seconds(start);
    file.close_l();
    return elapsed;
}

template <class F>
double best(F measure) {
    // Starts above any real time, so the first measurement replaces it. Times of 0.30, 0.25 and
    // 0.28 give 0.25: the run least disturbed by other work.
    double result = 1e9;
    for (int i = 0; i < kRepeats; ++i) result = std::min(result, measure());
    return result;
}

} // namespace

int main() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mdl-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable, nul-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return 1;
    const std::string dir = buffer.data();
    const std::string plain = dir + "/plain.bin";
    const std::string cached = dir + "/cached.mdl";

    const double ddWrite = best([&] {
        // Removed outside the timed command, so dd creates the file anew each time without the
        // deletion being counted.
        unlink(plain.c_str());
        return timeCommand("dd if=/dev/zero of='" + plain + "' bs=1M count=256 status=none");
    });
    timeCommand("cat '" + plain + "' > /dev/null"); // warm the page cache
    const double catRead = best([&] { return timeCommand("cat '" + plain + "' > /dev/null"); });
    unlink(plain.c_str());

    std::printf("256 MiB, best of %d, page cache warm\n", kRepeats);
    std::printf("%-34s %8.3f s\n", "dd write (bs=1M)", ddWrite);
    std::printf("%-34s %8.3f s\n", "cat read", catRead);
    for (long piece : {1L << 20, 64L << 10}) {
        const double write = best([&] { return writeCacheFile(cached, piece); });
        readCacheFile(cached, piece); // warm
        const double read = best([&] { return readCacheFile(cached, piece); });
        std::printf("cache file write, %4ld KiB pieces  %8.3f s   ratio vs dd  %.2fx\n", piece >> 10, write,
                    ddWrite / write);
        std::printf("cache file read,  %4ld KiB pieces  %8.3f s   ratio vs cat %.2fx\n", piece >> 10, read,
                    catRead / read);
    }
    // rmdir removes only an empty directory, so the cache files have to go first.
    removeFiles(cached);
    rmdir(dir.c_str());
    return 0;
}
