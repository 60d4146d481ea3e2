/*
 * Carries the parts of the configuration record that do more than store values: resetting a cache
 * directory on disk, writing the extra cache directories as one text, and translating facade
 * option keys into the loader's own numbers. The first two work on fields of the record. The key
 * translation uses only a constant table, so AVMDLManagerV2 can call it without a record.
 */
#include "loader/AVMDLDataLoaderConfigure.h"

#include <iostream>
#include <map>

#include "loader/AVMDLFileUtils.h"

namespace com {
namespace xq {
namespace zvm {
namespace dizozevaver {
namespace {

// Facade key on the left, loader key on the right. A row with -1 gives the same answer as a key
// that is not listed.
const std::map<int, int32_t> kOptionKeys = {
    {0, 73},
    {1, 67},
    {2, 1},
    {3, 2},
    {4, 0},
    {5, 11},
    {110, 8},
    {600, 23},
    {601, 25},
    {620, 3},
    {621, 4},
    {622, 47},
    {623, 58},
    {625, 48},
    {630, 24},
    {632, 27},
    {633, 80},
    {700, 79},
    {709, 82},
    {726, 49},
    {727, 50},
    {728, 52},
    {729, 51},
    {730, 56},
    {731, 116},
    {732, 54},
    {733, 53},
    {740, 18},
    {741, 109},
    {742, 110},
    {751, 55},
    {753, 37},
    {754, 123},
    {755, -1},
    {756, -1},
    {757, -1},
    {761, 46},
    {762, 38},
    {767, 21},
    {768, -1},
    {769, 122},
    {772, 121},
    {773, 132},
    {775, 133},
    {776, 45},
    {777, 144},
    {800, 74},
    {810, 59},
    {813, 62},
    {815, 63},
    {818, 85},
    {819, 86},
    {820, 111},
    {821, 128},
    {822, 108},
    {823, -1},
    {827, -1},
    {828, -1},
    {829, -1},
    {830, -1},
    {835, 149},
    {837, 163},
    {932, 6},
    {933, 7},
    {935, 31},
    {936, 32},
    {937, 33},
    {938, 34},
    {939, 35},
    {940, 36},
    {941, 124},
    {942, 125},
    {944, -1},
    {945, 120},
    {947, -1},
    {948, -1},
    {949, -1},
    {951, -1},
    {952, -1},
    {953, -1},
    {954, -1},
    {955, -1},
    {957, -1},
    {958, -1},
    {960, -1},
    {961, -1},
    {966, 150},
    {967, 164},
    {1000, 145},
};

} // namespace

AVMDLDataLoaderConfigure::AVMDLDataLoaderConfigure() { customCacheDirs.max_load_factor(1.0f); }
AVMDLDataLoaderConfigure::AVMDLDataLoaderConfigure(const AVMDLDataLoaderConfigure& other) = default;
AVMDLDataLoaderConfigure& AVMDLDataLoaderConfigure::operator=(const AVMDLDataLoaderConfigure& other) = default;
AVMDLDataLoaderConfigure::~AVMDLDataLoaderConfigure() = default;

// Empties dir only when it equals a non-empty cacheDir; a different directory keeps its content
// and is created if missing. The parent of dir must already exist, since only one level is made.
// Failures are printed and not returned.
void AVMDLDataLoaderConfigure::setCachDirectory(std::string dir) {
    if (!cacheDir.empty() && cacheDir == dir && !remove_all(dir)) std::cerr << "Failed to remove directory\n";
    if (!is_directory(dir) && !create_directories(dir)) std::cerr << "Failed to create directory\n";
}

std::string AVMDLDataLoaderConfigure::cacheDirListStr() const {
    std::string out;
    // Entries /a with 10, /b with 0 and /c with 5 give "/a$10|/c$5": sizes of zero or less are
    // left out, and the separator is written only between kept entries. The order follows the
    // container's iteration, so nothing should depend on it.
    for (const auto& entry : customCacheDirs) {
        if (entry.second <= 0) continue;
        if (!out.empty()) out += "|";
        out += entry.first + "$" + std::to_string(entry.second);
    }
    return out;
}

int32_t convertToMDLOption(int key) {
    // Keys from 20000 up pass through unchanged and never reach the table. So 600 gives 23, 20001
    // gives 20001, and 755 or an unlisted 950 gives -1.
    if (key >= 20000) return key;
    auto it = kOptionKeys.find(key);
    return it == kOptionKeys.end() ? -1 : it->second;
}

} // namespace dizozevaver
} // namespace zvm
} // namespace xq
} // namespace com
