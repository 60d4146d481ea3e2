/*
 * Gives the storage tests predictable resource bytes, small file helpers and recorders. Since a
 * byte depends only on its position in the resource, data read in any pieces can be checked
 * against a freshly generated copy.
 */
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "loader/core/MDLNotifyer.h"

namespace zvtest {

// A private temporary directory, removed with everything in it.
using TempDir = zvtest::TempDir;

// The byte every test writes at resource position p.
inline uint8_t patternByte(int64_t p) { return static_cast<uint8_t>((p * 131 + (p >> 9) * 7 + 11) & 0xFF); }

// Pieces fit together: pattern(100, n) equals the bytes from 100 on in pattern(0, 100 + n).
// Positions 0 and 256 both give 11, but 512 gives 18, because the shifted term changes every 512
// bytes.
inline std::vector<uint8_t> pattern(int64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = patternByte(offset + static_cast<int64_t>(i));
    return out;
}

// A file that cannot be opened gives an empty vector, just like an empty file.
inline std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces earlier content. The stream closes on return, so the bytes can be read back at once.
inline void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
inline bool fileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Permission bits without the file type; 0 also stands for a missing file.
inline mode_t fileMode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Records host notifications.
class RecordingNotifyer : public com::xq::yqbkit::MDLNotifyer {
public:
    struct Call {
        int what;
        int first;
        int second;
        std::string info;
    };

    void onNotifyInfo(int what, int first, int second, const char* info) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(Call{what, first, second, info ? info : ""});
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    std::vector<Call> callsOf(int what) {
        std::vector<Call> out;
        // calls() takes the lock and returns a copy, so this method must not hold the mutex
        // itself.
        for (const Call& call : calls()) {
            if (call.what == what) out.push_back(call);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.clear();
    }

private:
    std::mutex mMutex;
    std::vector<Call> mCalls;
};

// Sets a configuration slot for the scope of a test.
template <class Slot, class T>
class SlotOverride {
public:
    // The old value is read in the initialiser list, before the body overwrites it. The slot is
    // kept by reference and must outlive this object.
    SlotOverride(Slot& slot, T value) : mSlot(slot), mOld(slot.get()) { slot.set(value); }
    ~SlotOverride() { mSlot.set(mOld); }

private:
    Slot& mSlot;
    T mOld;
};

} // namespace zvtest
