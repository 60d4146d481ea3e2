/*
 * Supplies a parent for a side stage under test and the subtitle files it loads. The parent keeps
 * values in maps guarded by one mutex, because a test may set them while the stage asks from
 * another thread. The text builders are pure functions that turn a list of cues into SubRip or
 * WebVTT content, which a test then writes to disk.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/TempDir.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVValue.h"
#include "core/zvm/Strong.h"

namespace zvtest {

// A temporary directory removed with its files at the end of the test.
using TempDir = zvtest::TempDir;

// The player as a side stage and its stream see it through the parent chain:
// keys a test sets (matched on their low 16 bits), the input format name
// (key 656), a pointer for key 177, and a started state.
class SideTestParent : public com::xq::zvm::AVSource {
public:
    SideTestParent() : AVSource(800, 0, 0, nullptr) { setState(kStarted); }

    int getIntValue(int key, int defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = ints.find(com::xq::zvm::valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    int setIntValue(int key, int value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ints[com::xq::zvm::valueKey(key)] = value;
        return 0;
    }
    long getPtrValue(int key) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = ptrs.find(com::xq::zvm::valueKey(key));
        return it == ptrs.end() ? 0 : it->second;
    }
    com::xq::yqbkit::String getString(int key) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = strings.find(com::xq::zvm::valueKey(key));
        return it == strings.end() ? com::xq::yqbkit::String()
                                   : com::xq::yqbkit::String::fromChars(it->second.c_str());
    }
    // Answers for key 656 alone; for another key it returns -1 and leaves out untouched. A new
    // RefStr is built on each call, so a later setFormat shows only in later calls.
    int getStrong(int key, com::xq::zvm::Strong<com::xq::zvm::BaseRef>& out) const override {
        if (com::xq::zvm::valueKey(key) != 656) return -1;
        std::lock_guard<std::mutex> lock(mMutex);
        out.reset(com::xq::zvm::Strong<com::xq::zvm::RefStr>(new com::xq::zvm::RefStr(format.c_str())));
        return 0;
    }

    void setInt(int key, int value) { setIntValue(key, value); }
    // The key is stored as given, while getString looks up valueKey(key), so pass a key that fits
    // in the low 16 bits. setPtr has the same rule; setInt masks its key.
    void setString(int key, const std::string& value) {
        std::lock_guard<std::mutex> lock(mMutex);
        strings[key] = value;
    }
    void setPtr(int key, long value) {
        std::lock_guard<std::mutex> lock(mMutex);
        ptrs[key] = value;
    }
    void setFormat(const std::string& name) {
        std::lock_guard<std::mutex> lock(mMutex);
        format = name;
    }

private:
    mutable std::mutex mMutex;
    std::map<int, int> ints;
    std::map<int, long> ptrs;
    std::map<int, std::string> strings;
    std::string format;
};

// SubRip text of cues given as {start ms, end ms, text}.
struct Cue {
    long long start;
    long long end;
    std::string text;
};

// Expects a time that is not negative. For 3723004 ms the divisions give 1, 62 % 60 = 2, 3723 % 60
// = 3 and 4, so the text is 01:02:03,004.
inline std::string srtTime(long long ms) {
    char text[32];
    std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return text;
}

// Numbers the cues from 1 and ends each with a blank line, which is what separates cues in SubRip;
// an empty list gives an empty text.
template <class Cues>
std::string srtText(const Cues& cues) {
    std::string out;
    int n = 1;
    for (const Cue& cue : cues) {
        out += std::to_string(n++) + "\n" + srtTime(cue.start) + " --> " + srtTime(cue.end) + "\n" + cue.text + "\n\n";
    }
    return out;
}

template <class Cues>
std::string vttText(const Cues& cues) {
    std::string out = "WEBVTT\n\n";
    for (const Cue& cue : cues) {
        std::string start = srtTime(cue.start);
        std::string end = srtTime(cue.end);
        // WebVTT wants a dot before the milliseconds. Index 8 is the comma of "00:00:01,000" only
        // while the hours have two digits, so cue times must stay below 100 hours.
        start[8] = '.';
        end[8] = '.';
        out += start + " --> " + end + "\n" + cue.text + "\n\n";
    }
    return out;
}

} // namespace zvtest
