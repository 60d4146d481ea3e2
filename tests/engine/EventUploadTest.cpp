// The upload manager and the analytics library, each case in a fresh copy
// of this program: analytics starts at most once per process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/reader.h>

#include "EventTestSupport.h"
#include "base/BaseLog.h"
#include "logger/ZVVideoEngineThreadPool.h"
#include "logger/ZVVideoEventLogger.h"
#include "logger/ZVVideoEventUploadManager.h"
#include "tests/support/LoopbackHttpServer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace ondrix::zvvideoengine;

// The threadsafe style starts the test program anew for the child instead of going on from a bare
// fork, so singletons and the once-per-process start are untouched there. gtest restores its flags
// after a test, so a test must call this itself, before EXPECT_EXIT.
void freshProcess() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// Guards gLines, because the pool's workers log from their own threads while the test thread
// counts.
std::mutex gLinesMutex;
std::vector<std::string> gLines;
// A null text is kept as an empty line, so the callback never builds a string from null.
void keepLine(const char* text, int) {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    gLines.emplace_back(text != nullptr ? text : "");
}
// Counts lines, not occurrences, and counts them since the child began: nothing clears gLines. An
// expectation therefore grows from 1 to 2 when the same message is logged a second time.
int seenCount(const std::string& part) {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    int n = 0;
    for (const auto& l : gLines) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// gtest assertions that fail in the child would not fail the parent's test, so a failed check must
// show in the exit code: 1 does not match ExitedWithCode(0). _Exit skips static destructors and
// exit handlers, so a check may also fail on a worker thread without waiting for the pool.
#define CHILD_CHECK(cond)                                                          \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            std::_Exit(1);                                                         \
        }                                                                          \
    } while (0)

// A file that does not exist gives an empty string, since a stream that failed to open is at its
// end at once. eventLines relies on this while the database is not there yet.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The child's set-up: a working directory of its own (the library's
// database is "./db"), the library to load and the log lines kept.
void childSetUp(bool libraryPresent) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zveventtest-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    // The new directory is empty, so a "./db" found later can only come from this child.
    CHILD_CHECK(dir != nullptr && chdir(dir) == 0);
    // Must come before the first logger or engine, because building one already tries to start
    // analytics.
    ZVVideoEventUploadManager::setTallYrLibraryPath(libraryPresent ? ZV_TALLYR_LIBRARY
                                                                   : "/nonexistent/libzvtallyr.so");
    // Installed before any logger is built, so that the lines logged during construction are
    // counted too.
    setEngineLogCallback(&keepLine, 0);
}

// Null and empty strings are handed on unchanged; the refusal cases depend on that difference
// reaching the engine.
void setAppInfo(int appId, const char* version, const char* deviceId, const char* userId) {
    ZVVideoEngineAppInfo info;
    info.appId = appId;
    info.appVersion = version;
    info.deviceId = deviceId;
    info.userId = userId;
    ZVVideoEngine::setAppInfo(info);
}

// Plays once from start to stop, from which one event is expected. The "77" comes back as the
// start of the event's trace_id, and the query in the URL is there to show that it gets cut off
// before anything is stored.
void onePlay(ZVVideoEventLogger& logger) {
    logger.beginToPlay("77");
    logger.setInitialURL("http://127.0.0.1:1/v.mp4?auth=secret");
    logger.setLoggerTimes(1);
    logger.stop(0);
}

// The event lines of the library's database (waits for n of them).
std::vector<std::string> eventLines(size_t n) {
    std::vector<std::string> lines;
    // Waits at most 2000 times 10 ms, about 20 seconds. On a timeout it returns what is there, so
    // the caller has to check the size.
    for (int i = 0; i < 2000; ++i) {
        // The whole file is read again in each round, so the lines of the round before must go or
        // they would be counted twice.
        lines.clear();
        std::istringstream in(readAll("./db/events.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (lines.size() >= n) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
}

// Lets the pool run everything queued so far.
void drainPool() { CHILD_CHECK(zvtest::drainPool()); }

// Building the logger logs the switch going to 1 and then to 0, so analytics is already running
// while uploading is off. The server address and the application information have to be set before
// that, and the url string must live on because the global takes its c_str(). With the mask 022 a
// plain file could be 0644; 0600 shows that the library restricts its database itself. A stored
// line is the event name, a tab and the JSON text.
TEST(EventUploadDeathTest, TheFirstLoggerStartsAnalyticsOnceAndEventsReachTheLibrary) {
    freshProcess();
    EXPECT_EXIT(
        {
            childSetUp(true);
            umask(022); // the usual mask: the library's files must not depend on it
            zvtest::LoopbackHttpServer server;
            CHILD_CHECK(server.listening());
            server.setBody("/collect", "ok");
            const std::string url = server.url("/collect");
            ondrixengine_tallyr_server_url = url.c_str();
            setAppInfo(1234, "2.0.1", "9876543210", "user");

            auto logger = std::make_unique<ZVVideoEventLogger>(nullptr);
            ZVVideoEventUploadManager* m = ZVVideoEventUploadManager::getInstance();
            CHILD_CHECK(m->isTallYrInitialized());
            CHILD_CHECK(!m->isUploadByEngine()); // the logger starts disabled
            CHILD_CHECK(seenCount("set upload by engine:1") == 1);
            CHILD_CHECK(seenCount("set upload by engine:0") == 1);
            logger->setEnableEventLogger(true);
            CHILD_CHECK(m->isUploadByEngine());
            CHILD_CHECK(seenCount("tallyr init success") == 1);

            onePlay(*logger);
            const auto lines = eventLines(1);
            struct stat st {};
            CHILD_CHECK(stat("./db/events.log", &st) == 0 && (st.st_mode & 0777) == 0600);
            CHILD_CHECK(lines.size() == 1);
            const std::string prefix = "videoplayerpc_oneplay\t";
            CHILD_CHECK(lines[0].compare(0, prefix.size(), prefix) == 0);
            Json::Value json;
            std::istringstream text(lines[0].substr(prefix.size()));
            CHILD_CHECK(Json::parseFromStream(Json::CharReaderBuilder(), text, &json, nullptr));
            CHILD_CHECK(json["trace_id"].asString().rfind("77T", 0) == 0);
            CHILD_CHECK(json["lv_method"].asInt() == 0);
            CHILD_CHECK(json["initial_url"].asString() == "http://127.0.0.1:1/v.mp4?...");
            CHILD_CHECK(lines[0].find("secret") == std::string::npos);

            CHILD_CHECK(server.waitForRequests(1, std::chrono::seconds(20)));
            const auto request = server.requests().front();
            CHILD_CHECK(request.method == "POST");
            CHILD_CHECK(request.path == "/collect");
            CHILD_CHECK(request.headers.at("x-tallyr-event") == "videoplayerpc_oneplay");
            CHILD_CHECK(request.headers.at("x-tallyr-app") == "461173");
            CHILD_CHECK(request.headers.at("x-tallyr-device") == "9876543210");
            CHILD_CHECK(request.headers.at("app_name") == "zvvideoengine_windows_app");
            CHILD_CHECK(request.headers.at("app_vresion") == "2.0.1");
            CHILD_CHECK(request.headers.at("app_id") == "1234");

            // The pool's workers show their full names in the log.
            drainPool();
            CHILD_CHECK(seenCount("ZVVideoEngineThreadPoolWorker1 start") == 1);
            CHILD_CHECK(seenCount("ZVVideoEngineThreadPoolWorker2 start") == 1);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The refusal is logged twice, once by building the logger and once by enabling it. Setting the
// information later starts nothing by itself here: the switch goes off and on again first. The
// single line at the end also shows that the play made before was dropped and not held back for
// later.
TEST(EventUploadDeathTest, EnablingBeforeTheApplicationInformationStartsNothingUntilEnabledAgain) {
    freshProcess();
    EXPECT_EXIT(
        {
            childSetUp(true);
            auto logger = std::make_unique<ZVVideoEventLogger>(nullptr);
            ZVVideoEventUploadManager* m = ZVVideoEventUploadManager::getInstance();
            logger->setEnableEventLogger(true);
            CHILD_CHECK(!m->isTallYrInitialized());
            CHILD_CHECK(seenCount("appInfo not set, return") == 2);
            onePlay(*logger); // dropped
            drainPool();
            CHILD_CHECK(!exists("./db"));

            setAppInfo(5, "1.0", "42", nullptr);
            logger->setEnableEventLogger(false);
            logger->setEnableEventLogger(true);
            CHILD_CHECK(m->isTallYrInitialized());
            CHILD_CHECK(seenCount("tallyr init success") == 1);
            onePlay(*logger);
            CHILD_CHECK(eventLines(1).size() == 1);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EventUploadDeathTest, RefusedApplicationInformation) {
    struct Case {
        const char* name;
        int appId;
        const char* deviceId;
        const char* userId;
    };
    // A null user id alone is no reason for refusal: another case starts analytics with device id
    // "42" and no user. What these rows lack is the application id or the device id.
    const Case cases[] = {
        {"no application id", 0, "42", "u"},
        {"a user id but an empty device id", 7, "", "u"},
        {"no device id at all", 7, nullptr, nullptr},
    };
    // The child runs this body from the top and passes over the EXPECT_EXIT statements that are
    // not its own, so each row gets its own process and its log count starts at zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshProcess();
        EXPECT_EXIT(
            {
                childSetUp(true);
                setAppInfo(c.appId, "1.0", c.deviceId, c.userId);
                auto logger = std::make_unique<ZVVideoEventLogger>(nullptr);
                logger->setEnableEventLogger(true);
                ZVVideoEventUploadManager* m = ZVVideoEventUploadManager::getInstance();
                CHILD_CHECK(!m->isTallYrInitialized());
                CHILD_CHECK(seenCount("appInfo not set, return") == 2);
                onePlay(*logger);
                drainPool();
                CHILD_CHECK(!exists("./db"));
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The text passes the check for missing information and fails one step later, with a different
// message, once for building the logger and once for enabling it. A failed start is not final:
// with "123" the same process starts analytics, even with a null version.
TEST(EventUploadDeathTest, ADeviceIdThatIsNotANumberLeavesAnalyticsOffUntilItIs) {
    freshProcess();
    EXPECT_EXIT(
        {
            childSetUp(true);
            setAppInfo(9, "1.0", "not-a-number", nullptr);
            auto logger = std::make_unique<ZVVideoEventLogger>(nullptr);
            ZVVideoEventUploadManager* m = ZVVideoEventUploadManager::getInstance();
            CHILD_CHECK(seenCount("tallyr init error: ") == 1);
            CHILD_CHECK(!m->isTallYrInitialized());
            logger->setEnableEventLogger(true);
            CHILD_CHECK(seenCount("tallyr init error: ") == 2);
            onePlay(*logger);
            drainPool();
            CHILD_CHECK(!exists("./db")); // the library was never called

            setAppInfo(9, nullptr, "123", nullptr);
            logger->setEnableEventLogger(false);
            logger->setEnableEventLogger(true);
            CHILD_CHECK(m->isTallYrInitialized());
            onePlay(*logger);
            CHILD_CHECK(eventLines(1).size() == 1);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A failed load does not stop later attempts: building the logger and enabling it log one line
// each. Playing without the library must neither crash nor create a database.
TEST(EventUploadDeathTest, AMissingLibraryIsLoggedAndEventsAreDropped) {
    freshProcess();
    EXPECT_EXIT(
        {
            childSetUp(false);
            setAppInfo(9, "1.0", "123", "u");
            auto logger = std::make_unique<ZVVideoEventLogger>(nullptr);
            ZVVideoEventUploadManager* m = ZVVideoEventUploadManager::getInstance();
            CHILD_CHECK(seenCount("tallyr library not loaded, return") == 1);
            logger->setEnableEventLogger(true);
            CHILD_CHECK(seenCount("tallyr library not loaded, return") == 2);
            CHILD_CHECK(!m->isTallYrInitialized());
            onePlay(*logger);
            drainPool();
            CHILD_CHECK(!exists("./db"));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The switch belongs to the process and not to an engine. Building the second engine therefore
// undoes what was enabled through the first, while analytics itself keeps running and is not
// started again.
TEST(EventUploadDeathTest, ANewEngineTurnsTheSwitchOffForAll) {
    freshProcess();
    EXPECT_EXIT(
        {
            childSetUp(true);
            setAppInfo(3, "1.0", "555", nullptr);
            auto first = std::make_unique<ZVVideoEngine>();
            ZVVideoEventUploadManager* m = ZVVideoEventUploadManager::getInstance();
            CHILD_CHECK(m->isTallYrInitialized()); // started once, by the first engine
            CHILD_CHECK(!m->isUploadByEngine());
            first->setEnableEventLogger(true);
            CHILD_CHECK(m->isUploadByEngine());
            auto second = std::make_unique<ZVVideoEngine>();
            CHILD_CHECK(!m->isUploadByEngine());
            CHILD_CHECK(seenCount("tallyr init success") == 1);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Tasks queued just before the process exits still run.
TEST(EventUploadDeathTest, TasksQueuedBeforeExitStillRun) {
    // The child runs this line too, with its own process id, and so gets another path. That is why
    // it builds the shared name from getppid() inside the statement.
    const std::string path = "/tmp/zvpooltest-" + std::to_string(getpid()) + ".txt";
    // The child opens the file for appending, so lines left from an earlier run would add to the
    // count.
    unlink(path.c_str());
    freshProcess();
    EXPECT_EXIT(
        {
            const std::string mine = "/tmp/zvpooltest-" + std::to_string(getppid()) + ".txt";
            const int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            CHILD_CHECK(fd >= 0);
            for (int i = 0; i < 500; ++i) {
                // The descriptor is captured by value and the number passed as an argument, so a
                // task needs nothing from the loop when it runs late. Each line goes out in one
                // appending write, so lines of different workers do not overwrite each other. The
                // child then leaves through std::exit and not _Exit, since exit handlers and
                // static destructors must run for the queue to be finished.
                ZVVideoEngineThreadPool::getInstance()->addTask([fd](int n) {
                    const std::string line = std::to_string(n) + "\n";
                    CHILD_CHECK(write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()));
                }, i);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // EXPECT_EXIT has waited for the child by now, so the file is complete. The lines are counted
    // and their order is left open, as several workers write them.
    std::istringstream in(readAll(path));
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    EXPECT_EQ(lines, 500);
    unlink(path.c_str());
}

} // namespace
