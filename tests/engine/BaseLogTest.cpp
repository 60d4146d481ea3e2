/*
 * Tests the engine's log sink: the printed format, the level filter of a callback, the length
 * limit, the default storage folder, and the optional library that writes log files and uploads
 * them. The sink's state belongs to the whole process, so the cases that depend on its first state
 * run inside EXPECT_EXIT in a child process. There CHILD_CHECK turns a failed condition into exit
 * status 1, and the parent only looks at the status. In some of these children seeLine collects
 * the lines for seen() and seenCount().
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "EngineTestLog.h"
#include "base/BaseLog.h"
#include "base/EngineAppInfo.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace ondrix::zvvideoengine;
using zvtest::EngineLogCapture;

// Each case that needs the sink's first state, or a library loaded (or not)
// for the first time, runs in a fresh copy of this program.
void freshProcess() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// mkdtemp writes the chosen name over the X's, so the template must be a writable array. An empty
// string means failure, which the caller has to check.
std::string makeTempDir() {
    char tmpl[] = "/tmp/zvlogtest-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return dir != nullptr ? std::string(dir) : std::string();
}

// A folder that can't be opened gives an empty list, the same as an empty folder. The names come
// in the order of readdir, which is not sorted.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(dir);
    }
    return names;
}

// A file that can't be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text of every log file directly under dir.
std::string varnText(const std::string& dir) {
    std::string all;
    for (const auto& n : listDir(dir)) {
        // The length test comes first because size() is unsigned: for a name under five
        // characters, size() - 5 would wrap round to a huge position and compare would throw.
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".varn") == 0) all += readAll(dir + "/" + n);
    }
    return all;
}

// Lines given to the callback, kept for a fresh process's checks.
std::vector<std::pair<std::string, int>> gSeen;
// Guards gSeen, as a log line may arrive on a different thread from the one that checks.
std::mutex gSeenMutex;
void seeLine(const char* text, int level) {
    std::lock_guard<std::mutex> lock(gSeenMutex);
    // Stores its own copy of the text, so the pointer only has to be valid during the call.
    gSeen.emplace_back(text, level);
}
bool seen(const std::string& part) {
    std::lock_guard<std::mutex> lock(gSeenMutex);
    for (const auto& l : gSeen) {
        if (l.first.find(part) != std::string::npos) return true;
    }
    return false;
}
// Counts lines and not occurrences: a line that holds the part twice adds one.
int seenCount(const std::string& part) {
    std::lock_guard<std::mutex> lock(gSeenMutex);
    int n = 0;
    for (const auto& l : gSeen) n += l.first.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// For use inside EXPECT_EXIT only, since it ends the whole process. _Exit leaves at once, without
// running destructors or exit handlers, and status 1 fails the parent's ExitedWithCode(0). The
// failed condition goes to stderr because some cases redirect stdout.
#define CHILD_CHECK(cond)                                                  \
    do {                                                                   \
        if (!(cond)) {                                                     \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            std::_Exit(1);                                                 \
        }                                                                  \
    } while (0)

// Sends stdout to a new temporary file; returns its path.
std::string stdoutToFile() {
    char tmpl[] = "/tmp/zvlogout-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return std::string();
    // Output still buffered from before must leave now, or it would be flushed into the new file
    // and spoil the exact comparison of its text.
    std::fflush(stdout);
    // From here on descriptor 1 refers to the file, so the original fd can be closed. Stdout is
    // not put back, which is why this is called only in children that exit afterwards.
    dup2(fd, 1);
    ::close(fd);
    return tmpl;
}

// Comparing the whole file shows both what is printed and what is not. The debug line is missing,
// the information line has the form [tag][letter]<object,file,function,line>message, a null object
// prints as (nil), and the raw level 0x5000000 gets the letter V.
TEST(BaseLogDeathTest, WithoutACallbackLinesArePrintedFromTheInformationLevelUp) {
    freshProcess();
    EXPECT_EXIT(
        {
            const std::string out = stdoutToFile();
            CHILD_CHECK(!out.empty());
            ondrixEngineLog(ZV_LOG_DEBUG, "T", nullptr, "f.cpp", "fn", 1, "debug line %d", 1);
            ondrixEngineLog(ZV_LOG_INFO, "T", reinterpret_cast<void*>(0x10), "f.cpp", "fn", 2, "info line %d", 2);
            ondrixEngineLog(0x5000000, "T", nullptr, "f.cpp", "fn", 3, "five");
            std::fflush(stdout);
            const std::string text = readAll(out);
            unlink(out.c_str());
            CHILD_CHECK(text == "[T][I]<0x10,f.cpp,fn,2>info line 2\n[T][V]<(nil),f.cpp,fn,3>five\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Of the five lines logged, only the two at error level reach the callback, as "error x" and
// "error again". The lines below its level are dropped and do not fall back to stdout. Passing a
// null callback does not remove the one in place, so the last error still arrives there.
TEST(BaseLogDeathTest, ACallbackTakesTheLinesAtItsLevelAndNothingIsPrinted) {
    freshProcess();
    EXPECT_EXIT(
        {
            const std::string out = stdoutToFile();
            CHILD_CHECK(!out.empty());
            setEngineLogCallback(&seeLine, ZV_LOG_ERROR);
            ondrixEngineLog(ZV_LOG_INFO, "T", nullptr, "f", "fn", 1, "info");
            ondrixEngineLog(ZV_LOG_WARN, "T", nullptr, "f", "fn", 1, "warn");
            ondrixEngineLog(ZV_LOG_ERROR, "T", nullptr, "f", "fn", 1, "error %s", "x");
            setEngineLogCallback(nullptr, 0); // keeps the callback and level
            ondrixEngineLog(ZV_LOG_INFO, "T", nullptr, "f", "fn", 1, "info again");
            ondrixEngineLog(ZV_LOG_ERROR, "T", nullptr, "f", "fn", 1, "error again");
            std::fflush(stdout);
            const std::string text = readAll(out);
            unlink(out.c_str());
            CHILD_CHECK(text.empty());
            CHILD_CHECK(gSeen.size() == 2);
            CHILD_CHECK(gSeen[0].first == "error x" && gSeen[0].second == ZV_LOG_ERROR);
            CHILD_CHECK(gSeen[1].first == "error again");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BaseLogTest, LongMessagesAreCutTo1023Bytes) {
    EngineLogCapture::install();
    // The capture is shared by the cases in this process, so older lines are removed before the
    // last one is examined.
    EngineLogCapture::instance().clear();
    const std::string text(2000, 'x');
    ondrixEngineLog(ZV_LOG_ERROR, "T", nullptr, "f", "fn", 1, "%s", text.c_str());
    const auto lines = EngineLogCapture::instance().lines();
    // An assertion and not an expectation, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    // 2000 characters go in and exactly 1023 come out, with no mark where the text was cut.
    EXPECT_EQ(lines.back(), std::string(1023, 'x'));
}

TEST(BaseLogTest, DefaultStoragePathFollowsTheStateFolderAndTheProcessName) {
    // The default is only used while no path has been set. The case that sets one does so in a
    // child process, so the value here stays null.
    ASSERT_EQ(varnStoragePath, nullptr);
    const char* oldState = std::getenv("XDG_STATE_HOME");
    // Copied because the setenv below may invalidate the string that getenv returned. Afterwards
    // oldState serves only to tell whether the variable was set at all.
    const std::string keep = oldState != nullptr ? oldState : "";
    setenv("XDG_STATE_HOME", "/state/here", 1);
    EXPECT_EQ(BaseLog::storagePath(), "/state/here/com.xq.zvm.zvvideoengine");
    unsetenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // Without a home folder there is no fallback path to compare with, so this check is skipped.
    if (home != nullptr && *home != '\0') {
        EXPECT_EQ(BaseLog::storagePath(), std::string(home) + "/.local/state/com.xq.zvm.zvvideoengine");
    }
    setenv("XDG_STATE_HOME", "relative/dir", 1); // not absolute: ignored
    if (home != nullptr && *home != '\0') {
        EXPECT_EQ(BaseLog::storagePath(), std::string(home) + "/.local/state/com.xq.zvm.zvvideoengine");
    }
    // Puts the environment back for later cases in the same process. An unset variable is removed
    // again and not left as an empty string.
    if (oldState != nullptr) {
        setenv("XDG_STATE_HOME", keep.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

// Both ids are given, so the library that can't be loaded is the only thing left to prevent the
// set-up. Enabling must then log the failure and leave the sink not set up, and an upload request
// must return without harm.
TEST(BaseLogDeathTest, WithoutTheLibraryLogUploadIsNotSetUp) {
    freshProcess();
    EXPECT_EXIT(
        {
            setEngineLogCallback(&seeLine, 0);
            BaseLog::setLibraryPath("/nonexistent/libzvmoravel.so");
            ZVVideoEngineAppInfo info;
            info.deviceId = "1234";
            info.userId = "u1";
            ZVVideoEngine::setAppInfo(info);
            ZVVideoEngine::enableVarnByEngine(true);
            CHILD_CHECK(seen("moravel_wrapper_ptr init failed, return"));
            CHILD_CHECK(!BaseLog::isSetUp());
            BaseLog::uploadVarn(); // nothing to upload through
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Follows one child through the sink's life. Enabling without ids is refused, with ids it works,
// and enabling again does not repeat the set-up. The address then appears in the files cut to
// "v.mp4?...", and none of the SECRET values appears in files or callback. After switching off,
// new lines stay out of the files, and the upload leaves one feedback file in the outbox.
// varnStoragePath points into the local string logs, which therefore has to live and stay
// unchanged until the child exits.
TEST(BaseLogDeathTest, LogUploadIsSetUpOnceWritesRedactedLinesAndUploadsRecentFiles) {
    freshProcess();
    EXPECT_EXIT(
        {
            setEngineLogCallback(&seeLine, 0);
            umask(022); // the usual mask: the library's files must not depend on it
            const std::string root = makeTempDir();
            CHILD_CHECK(!root.empty());
            const std::string logs = root + "/logs";
            varnStoragePath = logs.c_str();
            BaseLog::setLibraryPath(ZV_MORAVEL_LIBRARY);

            // Without ids: refused, and tried again at the next enable.
            ZVVideoEngine::enableVarnByEngine(true);
            CHILD_CHECK(seen("not set deviceId and UserId, return"));
            CHILD_CHECK(!BaseLog::isSetUp());

            ZVVideoEngineAppInfo info;
            info.deviceId = "1234";
            info.userId = "u1";
            ZVVideoEngine::setAppInfo(info);
            ZVVideoEngine::enableVarnByEngine(true);
            ZVVideoEngine::enableVarnByEngine(true);
            CHILD_CHECK(BaseLog::isSetUp());
            CHILD_CHECK(seenCount("init moravel success") == 1);
            struct stat st {};
            CHILD_CHECK(stat(logs.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700);

            {
                ZVVideoEngine engine;
                engine.setDirectUrl("https://cdn.example/v.mp4?token=SECRET1&sig=SECRET2");
                engine.setStringOption(23, "Cookie: SECRET3");
            }
            ondrixEngineLog(0x5000000, "T", nullptr, "f", "fn", 1, "level five");
            ondrixEngineLog(ZV_LOG_WARN, "T", nullptr, "f", "fn", 1, "a warning");
            const std::string text = varnText(logs);
            CHILD_CHECK(text.find("set directUrl: https://cdn.example/v.mp4?...") != std::string::npos);
            CHILD_CHECK(text.find("SECRET") == std::string::npos);
            CHILD_CHECK(!seen("SECRET"));
            CHILD_CHECK(text.find(" 0 [T] <") != std::string::npos);      // level 5 -> 0
            CHILD_CHECK(text.find(" 3 [T] <(nil)") != std::string::npos);     // warning -> 3
            CHILD_CHECK(text.find(" 2 [ZVVideoEngineLog] <") != std::string::npos);

            // Off: lines stop going to the files.
            ZVVideoEngine::enableVarnByEngine(false);
            ondrixEngineLog(ZV_LOG_ERROR, "T", nullptr, "f", "fn", 1, "after off");
            CHILD_CHECK(varnText(logs).find("after off") == std::string::npos);

            BaseLog::uploadVarn();
            const auto outbox = listDir(logs + "/outbox");
            CHILD_CHECK(outbox.size() == 1);
            CHILD_CHECK(outbox[0].rfind("feedback-", 0) == 0);
            CHILD_CHECK(stat((logs + "/outbox/" + outbox[0]).c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
            for (const std::string& name : listDir(logs)) {
                // The outbox is a folder and not a log file, so the file mode does not apply to
                // it. The file inside it was checked above.
                if (name != "outbox") {
                    // With the mask of 022, a file created with the usual mode 0666 would end up
                    // as 0644 and be readable by others. Finding 0600 shows that the mode does not
                    // come from the mask.
                    CHILD_CHECK(stat((logs + "/" + name).c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
                }
            }
            CHILD_CHECK(seen("Succeeded to upload varn, uploaded files: 1."));
            CHILD_CHECK(seen("This is my context: errorUpload."));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
