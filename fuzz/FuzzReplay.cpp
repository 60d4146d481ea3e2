// Replays inputs through a harness without mutation, or writes its seeds.
//
//   replay_<name> [--seeds] [--write-seeds DIR] [FILE|DIR]...
//   fuzz_replay <name> [--seeds] [--write-seeds DIR] [FILE|DIR]...
//
// The second form is the one executable of the test trees, which holds every
// harness (ZV_FUZZ_ALL, with the table FuzzHarnesses.h made by CMake).
//
// --seeds replays the harness's own seeds; a directory replays every file in
// it (a missing directory holds nothing). A fault aborts through the
// sanitizers; a normal end prints the number of inputs replayed.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#ifdef ZV_FUZZ_ALL
#include <cstring>

#include "FuzzHarnesses.h"
#endif

namespace {

struct Harness {
    int (*one)(const uint8_t* data, size_t size);
    std::vector<std::string> (*seeds)();
};

bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    out = buf.str();
    return true;
}

void runOne(const Harness& harness, const std::string& data) {
    // A copy of exactly the input's size, so that a read past its end is seen.
    std::vector<uint8_t> copy(data.begin(), data.end());
    harness.one(copy.empty() ? nullptr : copy.data(), copy.size());
}

} // namespace

int main(int argc, char** argv) {
#ifdef ZV_FUZZ_ALL
    if (argc < 2) {
        fprintf(stderr, "usage: %s NAME [--seeds] [--write-seeds DIR] [FILE|DIR]...\n", argv[0]);
        return 2;
    }
    Harness harness{};
    for (const zvfuzz::NamedHarness& h : zvfuzz::kHarnesses) {
        if (std::strcmp(h.name, argv[1]) == 0) harness = Harness{h.one, h.seeds};
    }
    if (!harness.one) {
        fprintf(stderr, "no harness %s\n", argv[1]);
        return 2;
    }
    const int first = 2;
#else
    const Harness harness{LLVMFuzzerTestOneInput, zvfuzz::seeds};
    const int first = 1;
#endif
    size_t count = 0;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seeds") {
            for (const std::string& seed : harness.seeds()) {
                runOne(harness, seed);
                ++count;
            }
        } else if (arg == "--write-seeds" && i + 1 < argc) {
            const std::string dir = argv[++i];
            mkdir(dir.c_str(), 0755);
            int n = 0;
            for (const std::string& seed : harness.seeds()) {
                char name[32];
                snprintf(name, sizeof(name), "/seed-%03d", n++);
                if (!zvfuzz::writeFile(dir + name, seed)) {
                    fprintf(stderr, "cannot write %s%s\n", dir.c_str(), name);
                    return 1;
                }
            }
            printf("%d seeds written to %s\n", n, dir.c_str());
            return 0;
        } else {
            struct stat st;
            if (stat(arg.c_str(), &st) != 0) continue; // no saved inputs yet
            std::vector<std::string> files;
            if (S_ISDIR(st.st_mode)) {
                if (DIR* d = opendir(arg.c_str())) {
                    while (dirent* e = readdir(d)) {
                        if (e->d_name[0] == '.') continue;
                        files.push_back(arg + "/" + e->d_name);
                    }
                    closedir(d);
                }
                std::sort(files.begin(), files.end());
            } else {
                files.push_back(arg);
            }
            for (const std::string& f : files) {
                std::string data;
                if (!readWhole(f, data)) {
                    fprintf(stderr, "cannot read %s\n", f.c_str());
                    return 1;
                }
                fprintf(stderr, "replaying %s\n", f.c_str());
                runOne(harness, data);
                ++count;
            }
        }
    }
    printf("%zu inputs replayed\n", count);
    return 0;
}
