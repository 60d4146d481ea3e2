#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

namespace zvtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes. path() is empty when it could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zv-test") {
        const char* base = getenv("TMPDIR");
        const std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data())) mPath = buffer.data();
    }
    ~TempDir() {
        if (mPath.empty()) return;
        nftw(
            mPath.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }
    // Writes the file and answers its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string path = file(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

private:
    std::string mPath;
};

} // namespace zvtest
