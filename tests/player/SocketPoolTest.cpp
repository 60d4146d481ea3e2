// The player's socket pool and the table through which an FFmpeg build
// reaches the pool of the player it works for.
#include "player/SocketPool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "../core/LogCapture.h"
#include "../core/TestUtil.h"
#include "DADuvudaFakes.h"
#include "core/zvm/Thread2.h"

namespace {

using namespace zvtest;
using com::xq::zvm::AVBaseClass;
using com::xq::zvm::AVBaseThread;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVLooper;
using com::xq::zvm::player::get_gsc;
using com::xq::zvm::player::SocketPool;

// A closed descriptor makes fcntl() fail with EBADF; another error still means that it exists. Ask
// before anything opens a new descriptor, because the system may hand out the same number again.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Adds one for each line that contains the text, however often it occurs within that line.
int countLines(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

// Descriptors to pool: the read ends of pipes, closed at the end unless the
// pool closed them.
struct Descriptors {
    explicit Descriptors(int n) {
        for (int i = 0; i < n; ++i) {
            int p[2];
            EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
            fds.push_back(p[0]);
            writeEnds.push_back(p[1]);
        }
    }
    // Closes the write ends alone. The read ends are left to the pool, or to the test that took
    // one back, because closing a number twice could hit a descriptor opened since.
    ~Descriptors() {
        for (int fd : writeEnds) close(fd);
    }
    std::vector<int> fds;
    std::vector<int> writeEnds;
};

TEST(SocketPool, LastGivenBackComesFirst) {
    LogCapture log(LogCapture::kOutputOn);
    SocketPool pool(3);
    EXPECT_EQ(pool.open(), 0);
    EXPECT_EQ(pool.getSocket("h", 80), 0);
    EXPECT_EQ(countLines(log.take(), "no socket in pool"), 1);

    EXPECT_EQ(pool.giveback("h", 80, 7), 0);
    EXPECT_EQ(pool.giveback("h", 80, 9), 0);
    // Five calls give back two sockets: the repeated 9, the 0 and the negative value also answer 0
    // but are not stored, so the log has two lines.
    EXPECT_EQ(pool.giveback("h", 80, 9), 0); // once per key
    EXPECT_EQ(pool.giveback("h", 80, 0), 0);
    EXPECT_EQ(pool.giveback("h", 80, -3), 0);
    EXPECT_EQ(countLines(log.take(), "give back socket:"), 2);
    EXPECT_EQ(pool.getSocket("h", 81), 0);
    // Taking a socket removes it from the list: 9 comes first as the latest, then 7, and the third
    // call finds nothing and answers 0.
    EXPECT_EQ(pool.getSocket("h", 80), 9);
    EXPECT_EQ(countLines(log.take(), "find socket in pool:9"), 1);
    EXPECT_EQ(pool.getSocket("h", 80), 7);
    EXPECT_EQ(pool.getSocket("h", 80), 0);

    // The key is the host followed by the port: these two share one list.
    pool.giveback("a", 11, 21);
    // "a" with 11 and "a1" with 1 both make the key "a11".
    EXPECT_EQ(pool.getSocket("a1", 1), 21);
}

TEST(SocketPool, CloseClosesEveryPooledDescriptorOnce) {
    Descriptors d(3);
    {
        SocketPool pool(1);
        pool.giveback("x", 1, d.fds[0]);
        pool.giveback("x", 1, d.fds[1]);
        pool.giveback("y", 2, d.fds[2]);
        // Takes fds[1], the later of the two given back under "x", so one descriptor is out of the
        // pool when it closes.
        const int taken = pool.getSocket("x", 1);
        EXPECT_EQ(taken, d.fds[1]);
        pool.close();
        EXPECT_FALSE(isOpen(d.fds[0]));
        EXPECT_FALSE(isOpen(d.fds[2]));
        EXPECT_TRUE(isOpen(taken)); // the caller's now
        EXPECT_EQ(pool.getSocket("x", 1), 0);
        EXPECT_EQ(pool.getSocket("y", 2), 0);
        // Closed by hand, because neither the pool nor Descriptors will do it.
        close(taken);
    } // the destructor closes again: nothing is left to close
}

// The player's own pointer values (the fake answers 0 to every key).
class PoolPlayer : public FakePlayer {
public:
    using FakePlayer::FakePlayer;
    // Skips FakePlayer's override and calls the DADuvuda implementation, so that key 187 below
    // yields the real pool.
    long getPtrValue(int key) const override { return DADuvuda::getPtrValue(key); }
};

TEST(SocketPool, TableFindsThePlayersPool) {
    RefPtr<AVConfig> cfg = RefPtr<AVConfig>::makeNew();
    RefPtr<TestOsWrapper> wrapper = RefPtr<TestOsWrapper>::makeNew();
    PoolPlayer* player = new PoolPlayer(RefPtr<AVOsWrapper>(wrapper), cfg);
    // The lookup receives this struct's address as an opaque environment. A wrapper in the first
    // field leads to the player, and a null one gives a null pool.
    struct Env {
        AVOsWrapper* wrapper;
        long other;
    } env{wrapper.get(), 0};
    Env emptyEnv{nullptr, 0};
    // The long is turned back into an AVSource pointer first, since reinterpret_cast does not
    // adjust addresses between base classes; dynamic_cast then finds the SocketPool, or null if
    // the object is not one.
    SocketPool* expected =
        dynamic_cast<SocketPool*>(reinterpret_cast<com::xq::zvm::AVSource*>(player->getPtrValue(187)));
    ASSERT_NE(expected, nullptr);

    const auto* table = get_gsc();
    ASSERT_EQ(table, get_gsc());
    EXPECT_EQ(table->getSocketPool(&env), nullptr); // not in the box yet
    wrapper->playerBox().reset(static_cast<AVBaseClass*>(player));
    EXPECT_EQ(table->getSocketPool(&env), expected);
    EXPECT_EQ(table->getSocketPool(nullptr), nullptr);
    EXPECT_EQ(table->getSocketPool(&emptyEnv), nullptr);

    // A thread of the player finds it without an environment.
    AVBaseThread::setTlsOsWrapper(RefPtr<AVOsWrapper>(wrapper));
    EXPECT_EQ(table->getSocketPool(nullptr), expected);
    // Thread-local state outlives the test, so it is reset before later tests run on this thread.
    AVBaseThread::setTlsOsWrapper(RefPtr<AVOsWrapper>());

    table->givebackSocketHandle(expected, "cdn", 443, 41);
    EXPECT_EQ(table->getSocketHandle(expected, "cdn", 443), 41);
    EXPECT_EQ(table->getSocketHandle(nullptr, "cdn", 443), 0);
    table->givebackSocketHandle(nullptr, "cdn", 443, 42); // nothing

    // Takes the player out of the box first, so that the wrapper no longer leads to it, and then
    // ends its handler with a quit message.
    wrapper->playerBox().reset(static_cast<AVBaseClass*>(nullptr));
    player->setState(com::xq::zvm::utils::AVState::kClosed);
    AVMessage quit = AVMessage::quit();
    player->playerHandler()->postMessage(quit, AVLooper::kPostExit);
    quit.release();
    // A count of 1 means that this test has the last reference, which the decRef() below drops.
    EXPECT_TRUE(waitUntil([&] { return player->refCount() == 1; }));
    player->decRef();
}

TEST(SocketPoolConcurrency, GivebackAndTakeFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    SocketPool pool(0);
    std::atomic<int> taken{0};
    // One list per thread, so the results need no lock. A thread may get back a number given by
    // another, since they share one key.
    std::vector<std::vector<int>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Gives each thread its own range: the numbers run from 100000 to 100799, the last
                // from t = 3 and i = 199.
                const int fd = 100000 + t * kPerThread + i; // never opened: only counted
                get_gsc()->givebackSocketHandle(&pool, "host", 80, fd);
                const int back = get_gsc()->getSocketHandle(&pool, "host", 80);
                if (back > 0) {
                    got[t].push_back(back);
                    taken.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    std::set<int> seen;
    for (const auto& list : got) seen.insert(list.begin(), list.end());
    // Every descriptor handed out once, none twice, none lost.
    EXPECT_EQ(static_cast<int>(seen.size()), taken.load());
    // Draining counts what is left, and also empties the pool before its destructor would close
    // numbers that this test did not open.
    int left = 0;
    while (pool.getSocket("host", 80) > 0) ++left;
    EXPECT_EQ(taken.load() + left, kThreads * kPerThread);
}

} // namespace
