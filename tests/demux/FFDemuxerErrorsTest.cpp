// The demuxer's errors from the input layer below FFmpeg: read errors turned
// into the player's codes, and which failed opens are tried again. The input
// is a protocol of the test's own that serves a generated file and fails
// where it is told to.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "platform/ffext/ProtocolRegistry.h"
#include "player/demux/FFDemuxer.h"
#include "tests/demux/DemuxTestParent.h"
#include "tests/support/TestMedia.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::Light;
using com::xq::zvm::player::FFDemuxer;
namespace ffext = zvplatform::ffext;

// What the protocol serves and where it fails. Opens count from 1.
struct Script {
    std::vector<std::string> files; // by open; the last one serves every later open
    int openError = 0;              // the result of the first `failedOpens` opens
    int failedOpens = 0;
    long long failAfter = -1;       // reads fail once this many bytes were served
    int readError = 0;
    std::atomic<int> opens{0};

    void reset() {
        files.clear();
        openError = 0;
        failedOpens = 0;
        failAfter = -1;
        readError = 0;
        opens = 0;
    }
};
Script gScript;

struct Handle {
    int fd;
    long long served;
};

int scriptOpen(ffext::ZvURLContext* h, const char*, int) {
    const int n = ++gScript.opens;
    if (n <= gScript.failedOpens) return gScript.openError;
    if (gScript.files.empty()) return AVERROR(ENOENT);
    const std::string& path = gScript.files[std::min<size_t>(static_cast<size_t>(n - 1), gScript.files.size() - 1)];
    auto* handle = static_cast<Handle*>(h->priv_data);
    handle->fd = ::open(path.c_str(), O_RDONLY);
    handle->served = 0;
    return handle->fd < 0 ? AVERROR(errno) : 0;
}

int scriptRead(ffext::ZvURLContext* h, unsigned char* buf, int size) {
    auto* handle = static_cast<Handle*>(h->priv_data);
    if (gScript.failAfter >= 0) {
        const long long left = gScript.failAfter - handle->served;
        if (left <= 0) return gScript.readError;
        if (size > left) size = static_cast<int>(left);
    }
    const ssize_t n = ::read(handle->fd, buf, static_cast<size_t>(size));
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    handle->served += n;
    return static_cast<int>(n);
}

int64_t scriptSeek(ffext::ZvURLContext* h, int64_t pos, int whence) {
    auto* handle = static_cast<Handle*>(h->priv_data);
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(handle->fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(handle->fd, static_cast<off_t>(pos), whence);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

int scriptClose(ffext::ZvURLContext* h) {
    auto* handle = static_cast<Handle*>(h->priv_data);
    if (handle->fd >= 0) ::close(handle->fd);
    handle->fd = -1;
    return 0;
}

const ffext::ZvProtocol& scriptProtocol() {
    static const ffext::ZvProtocol protocol = [] {
        ffext::ZvProtocol p{};
        p.name = "zvscript";
        p.url_open = scriptOpen;
        p.url_read = scriptRead;
        p.url_seek = scriptSeek;
        p.url_close = scriptClose;
        p.priv_data_size = sizeof(Handle);
        return p;
    }();
    return protocol;
}

constexpr const char* kUrl = "zvscript://input";

class FFDemuxerErrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::mediaReady("demux-faststart.mp4")) GTEST_SKIP() << "test media missing (run through ctest)";
        ASSERT_EQ(ffext::zv_register_protocol(&scriptProtocol(), ffext::kZvProtocolSize), 0);
        gScript.reset();
        parent.ints[174] = 8;
        parent.ints[174 | (1 << 16)] = 8;
        parent.ints[25003] = 5000000; // a time-out of 5 s: the waits between attempts last 5 s / 3
    }
    void TearDown() override { gScript.reset(); }

    zvtest::DemuxTestParent parent;
};

// A read error of the input reaches the reader stage as the player's code;
// an error without one of its own stays as it is, the end of the input is
// the end.
TEST_F(FFDemuxerErrorsTest, ReadErrorsAreConvertedToThePlayersCodes) {
    struct Case {
        const char* name;
        int inputError;
        int result;
    };
    const Case cases[] = {
        {"server error", AVERROR_HTTP_SERVER_ERROR, -499893},
        {"not found", AVERROR_HTTP_NOT_FOUND, -499896},
        {"invalid data", AVERROR_INVALIDDATA, -499960},
        {"connection reset (network detail)", -59986, -499795},
        {"host name not resolved (network detail)", -59998, -499799},
        {"an error without a code of its own", AVERROR(EIO), AVERROR(EIO)},
        {"the end of the input", AVERROR_EOF, FFDemuxer::kEndOfInput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gScript.reset();
        gScript.files = {zvtest::mediaPath("demux-faststart.mp4")};
        gScript.failAfter = 60000; // past the index, inside the media data
        gScript.readError = c.inputError;
        auto demuxer = parent.makeDemuxer(kUrl);
        ASSERT_EQ(demuxer->open(), 0);
        ASSERT_EQ(demuxer->start(), 0);
        int packets = 0;
        int result = 0;
        for (int i = 0; i < 100000; ++i) {
            AVBuffer* buffer = nullptr;
            result = demuxer->read(buffer, 0);
            if (buffer) {
                buffer->giveBack();
                ++packets;
                continue;
            }
            if (result != FFDemuxer::kReadAgain && result != 0) break;
        }
        EXPECT_GT(packets, 0) << "packets before the failure";
        EXPECT_EQ(result, c.result);
        demuxer->close();
    }
}

// With retries on, a failed open is tried again up to three more times,
// except errors that no retry mends; error -499494 only while the parent's
// allowance (key 25210) lasts.
TEST_F(FFDemuxerErrorsTest, RetriedOpensFollowTheErrorAndTheAllowance) {
    struct Case {
        const char* name;
        int retries;   // key 25151
        int allowance; // key 25210; -1: not set (1)
        int error;
        int opens;
    };
    const Case cases[] = {
        {"-499494 with the default allowance of one", 1, -1, -499494, 2},
        {"-499494 with an allowance of one", 1, 1, -499494, 2},
        {"-499494 without an allowance", 1, 0, -499494, 1},
        {"-499495 is never retried", 1, 5, -499495, 1},
        {"a final error (not found)", 1, 5, AVERROR_HTTP_NOT_FOUND, 1},
        {"no retries", 0, 5, -499494, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gScript.reset();
        gScript.openError = c.error;
        gScript.failedOpens = 100;
        parent.ints[25151] = c.retries;
        if (c.allowance >= 0) {
            parent.ints[25210] = c.allowance;
        } else {
            parent.ints.erase(25210);
        }
        auto demuxer = parent.makeDemuxer(kUrl);
        demuxer->setIntValue(25151, c.retries);
        EXPECT_EQ(demuxer->open(), c.error);
        EXPECT_EQ(gScript.opens.load(), c.opens);
        demuxer->close();
    }
}

// An error that one retry mends: the second open serves a file that passes.
TEST_F(FFDemuxerErrorsTest, AnErrorMendedByARetryOpensOnTheSecondAttempt) {
    gScript.openError = -499494;
    gScript.failedOpens = 1;
    gScript.files = {zvtest::mediaPath("demux-faststart.mp4")};
    parent.ints[25151] = 1;
    auto demuxer = parent.makeDemuxer(kUrl);
    demuxer->setIntValue(25151, 1);
    EXPECT_EQ(demuxer->open(), 0);
    EXPECT_EQ(gScript.opens.load(), 2);
    EXPECT_NE(demuxer->parameter(0), nullptr);
    demuxer->close();
}

// A failed substitution check ends the open at once unless AVConfig 42057
// allows retries; then the next attempt opens what the server sends now.
TEST_F(FFDemuxerErrorsTest, ASubstitutionFailureIsRetriedOnlyWhenConfigured) {
    if (!zvtest::mediaReady("demux-tagged.mp4") || !zvtest::mediaReady("demux-audio.flac")) {
        GTEST_SKIP() << "test media missing";
    }
    for (const int allowRetry : {0, 1}) {
        SCOPED_TRACE(allowRetry);
        gScript.reset();
        // The first open finds video first where audio is expected; the
        // second an audio file, which passes.
        gScript.files = {zvtest::mediaPath("demux-tagged.mp4"), zvtest::mediaPath("demux-audio.flac")};
        parent.strings[30013] = "t:audio";
        parent.ints[25164] = 1; // a failed check closes the input
        parent.ints[25151] = 1;
        parent.config->setIntValue(42057, allowRetry);
        auto demuxer = parent.makeDemuxer(kUrl);
        demuxer->setIntValue(25151, 1);
        EXPECT_EQ(demuxer->open(), allowRetry ? 0 : -499970);
        EXPECT_EQ(gScript.opens.load(), allowRetry ? 2 : 1);
        EXPECT_EQ(demuxer->getIntValue(549, -7), allowRetry ? 0 : -499970);
        demuxer->close();
    }
    parent.config->setIntValue(42057, 0);
}

} // namespace
