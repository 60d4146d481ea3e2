/*
 * Tests the protocols that feed FFmpeg's AVIO layer: mdl, mem, memorydatasource and hlsproxy,
 * along with the refusals of host protocol registration. For mdl, a fake loader is registered as a
 * function table, the URL is opened through AVIO, and the fake notes ranges, headers and seeks for
 * the test to compare. The table functions find the current test's loader through a global
 * pointer, which the fixture sets before the open and clears after the reader count has returned
 * to zero. The other protocols are read to the end by a helper that hands back both the text and
 * the final error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "core/zvm/MDLProtocolTable.h"
#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtensions.h"
#include "player/formats/MdlProtocol.h"
#include "player/formats/MemProtocols.h"

namespace {

using namespace com::xq::zvm::ffmpeg;

// The loader's request record and table.
using ContextInfo = com::xq::zvm::mdlv2::ZVMdlContextInfo;
using Interrupt = com::xq::zvm::mdlv2::MDLInterruptCB;
using Table = com::xq::zvm::mdlv2::MDLProtocolTable;

// A loader serving `data`; every reader is recorded.
struct FakeLoader {
    // Guards the lists of opens, request headers and read sources, which the table functions
    // append to.
    std::mutex mutex;
    std::string data;
    std::string extraReply; // more reply lines
    // When false, the reply leaves out X_File_Size, so the size of the resource stays unknown to
    // the protocol.
    bool sendSize = true;
    // Pairs of start offset and end offset as requested. The end is exclusive, and 0 means up to
    // the end of the data.
    std::vector<std::pair<int64_t, int64_t>> opens;
    std::vector<std::string> requestHeaders;
    std::vector<int64_t> readSources;
    std::atomic<int> seeks{0};
    // Create raises this and release lowers it. A value other than zero at tear-down is a leaked
    // or doubly released reader.
    std::atomic<int> live{0};
};
// The create function receives no user pointer, so the fakes reach their data through this global.
FakeLoader* gLoader = nullptr;

// Keeps the request record by pointer and does not own it. The record must outlive the reader,
// since open and read look into it.
struct Reader {
    ContextInfo* info;
    int64_t pos;
};

void* fakeCreate(const char*, ContextInfo* info) {
    ++gLoader->live;
    return new Reader{info, info->off};
}
void fakeSetInterrupt(void*, Interrupt) {}
// Notes the requested range, then answers through the request record. The extra reply lines come
// before the size line, so they have to end with their own line break. The reply is a malloc'd
// copy that the reader does not free on release.
int fakeOpen(void* h, int) {
    auto* r = static_cast<Reader*>(h);
    std::lock_guard<std::mutex> lock(gLoader->mutex);
    gLoader->opens.emplace_back(r->info->off, r->info->endOff);
    gLoader->requestHeaders.push_back(r->info->requestHeaders ? r->info->requestHeaders : "");
    std::string reply = gLoader->extraReply;
    if (gLoader->sendSize) reply += "X_File_Size: " + std::to_string(gLoader->data.size()) + "\r\n";
    r->info->replyHeaders = strdup(reply.c_str());
    r->info->loaderType = 1;
    return 0;
}
int fakeRead(void* h, unsigned char* buf, int size) {
    auto* r = static_cast<Reader*>(h);
    const int64_t total = static_cast<int64_t>(gLoader->data.size());
    // The range end is clamped to the data. With 3000000 bytes, a request from 2097152 to 3000000
    // yields 902848 bytes and then AVERROR_EOF, even though the caller's buffer has room for more.
    const int64_t end = r->info->endOff > 0 ? std::min<int64_t>(r->info->endOff, total) : total;
    if (r->pos >= end) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<int64_t>(size, end - r->pos));
    memcpy(buf, gLoader->data.data() + r->pos, n);
    r->pos += n;
    return n;
}
// A size query counts as a seek too and leaves the position alone. Any other whence is taken as an
// absolute position.
int64_t fakeSeek(void* h, int64_t pos, int whence) {
    auto* r = static_cast<Reader*>(h);
    ++gLoader->seeks;
    if (whence == AVSEEK_SIZE) return static_cast<int64_t>(gLoader->data.size());
    r->pos = pos;
    return pos;
}
int fakeClose(void*) { return 0; }
void fakeRelease(void* h) {
    --gLoader->live;
    delete static_cast<Reader*>(h);
}
void fakeSetInt64(void*, int key, int64_t value) {
    // Other keys are ignored, so the list contains nothing but the values passed under 1001.
    if (key != 1001) return;
    std::lock_guard<std::mutex> lock(gLoader->mutex);
    gLoader->readSources.push_back(value);
}
int64_t fakeGetInt64(void*, int key) { return key == 100 ? 4242 : -1; }

// Version 9 is the one the registration accepts; the same table with version 8 is refused.
Table fakeTable() {
    return Table{9, fakeCreate, fakeSetInterrupt, fakeOpen, fakeRead, fakeSeek, fakeClose, fakeRelease,
                 fakeSetInt64, nullptr, fakeGetInt64, nullptr};
}

class MdlProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLoader = &loader;
        // The table is static because its address is handed to the registration, and it then stays
        // valid across the tests of this fixture.
        static Table table = fakeTable();
        ASSERT_EQ(zvmp_register_mdl_protocol(&table), 0);
    }
    void TearDown() override {
        EXPECT_EQ(loader.live.load(), 0) << "every reader released";
        gLoader = nullptr;
    }
    // Takes over the dictionary: whatever the open leaves in it is freed here, and the caller must
    // not use it again. A failed open is recorded as a test failure and the caller gets the
    // context pointer as the open left it.
    AVIOContext* open(AVDictionary* options) {
        AVIOContext* pb = nullptr;
        const int r = zvplatform::ffext::zv_avio_open(&pb, "mdl://id0/?rk=a&k=a&u0=http://h/x", AVIO_FLAG_READ,
                                                      nullptr, &options);
        av_dict_free(&options);
        EXPECT_EQ(r, 0);
        return pb;
    }
    FakeLoader loader;
};

TEST(MdlProtocolRegistration, RefusedTables) {
    EXPECT_EQ(zvmp_register_mdl_protocol(nullptr), -1);
    Table old = fakeTable();
    old.version = 8;
    EXPECT_EQ(zvmp_register_mdl_protocol(&old), -1);
}

TEST(MdlProtocolHeaders, NamesMatchOnlyAtALineStart) {
    // The second name is placed inside the value of the first line, without a line break before
    // it. The size has extra blanks in front and the last line has no line break, which covers
    // trimming and the end of the block.
    const char* block = "X-Loader-FKey: kX-Loader-MDLInfoHandle: 99\r\nX_File_Size:   12\r\nLast: v";
    char* v = mdl_parse_headers(block, "X-Loader-MDLInfoHandle");
    EXPECT_EQ(v, nullptr) << "an earlier line cannot supply the value";
    free(v);
    v = mdl_parse_headers(block, "X_File_Size");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "12");
    // The parser returns a string that the caller must free.
    free(v);
    v = mdl_parse_headers(block, "Last");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "v");
    free(v);
    EXPECT_EQ(mdl_parse_headers(nullptr, "Last"), nullptr);
}

TEST_F(MdlProtocolTest, AutoRangeStepsThroughTheResource) {
    loader.data.resize(3000000);
    // Neighbouring bytes differ and the pattern repeats after 256 of them, so a few lost or
    // repeated bytes at a range border break the comparison.
    for (size_t i = 0; i < loader.data.size(); ++i) loader.data[i] = static_cast<char>(i * 7);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "r_auto_range", "1", 0);
    // Each range covers 1 MiB, so 3000000 bytes need three opens. The third would end at 3145728
    // and is cut to the size that the loader reported in its reply.
    av_dict_set(&options, "auto_range_offset", "1048576", 0);
    AVIOContext* pb = open(options);
    ASSERT_NE(pb, nullptr);
    std::string got;
    std::vector<unsigned char> buf(65536);
    int n;
    while ((n = avio_read(pb, buf.data(), static_cast<int>(buf.size()))) > 0) got.append(buf.begin(), buf.begin() + n);
    // The loop leaves the last return value in n, which tells a normal end from a read error.
    EXPECT_EQ(n, AVERROR_EOF);
    EXPECT_TRUE(got == loader.data) << "bytes differ (" << got.size() << ")";
    avio_close(pb);
    std::lock_guard<std::mutex> lock(loader.mutex);
    ASSERT_EQ(loader.opens.size(), 3u);
    EXPECT_EQ(loader.opens[0], (std::pair<int64_t, int64_t>(0, 1048576)));
    EXPECT_EQ(loader.opens[1], (std::pair<int64_t, int64_t>(1048576, 2097152)));
    EXPECT_EQ(loader.opens[2], (std::pair<int64_t, int64_t>(2097152, 3000000)));
    EXPECT_EQ(loader.requestHeaders[1], loader.requestHeaders[0]) << "one header block per context";
}

TEST_F(MdlProtocolTest, RequestHeadersAndSeeks) {
    loader.data.assign(5000, 'x');
    AVDictionary* options = nullptr;
    av_dict_set(&options, "user_agent", "ua1", 0);
    av_dict_set(&options, "r_cache_mode", "2", 0);
    av_dict_set(&options, "abr_task_type", "2", 0);
    AVIOContext* pb = open(options);
    ASSERT_NE(pb, nullptr);
    unsigned char b[100];
    ASSERT_EQ(avio_read(pb, b, 100), 100);
    const int seeksBefore = loader.seeks.load();
    // The resource is smaller than FFmpeg's read buffer, so the first read of 100 bytes already
    // pulled in all 5000.
    EXPECT_EQ(zvplatform::ffext::zv_avio_seek_control(pb, 0, 4096), 5000)
        << "bytes handed over since open (FFmpeg's buffer took them all)";
    // This control value is answered by the loader's integer getter, whose fake returns 4242 for
    // key 100.
    EXPECT_EQ(zvplatform::ffext::zv_avio_seek_control(pb, 0, 0x7001), 4242);
    EXPECT_EQ(zvplatform::ffext::zv_avio_seek_control(pb, 0, AVSEEK_SIZE), 5000);
    EXPECT_EQ(avio_seek(pb, 4000, SEEK_SET), 4000);
    ASSERT_EQ(avio_read(pb, b, 10), 10);
    // The fake counts size queries as well, so the increase may come from any call made since the
    // counter was taken.
    EXPECT_GT(loader.seeks.load(), seeksBefore);
    avio_close(pb);

    options = nullptr;
    // The name is in lower case, so finding it in the caller's headers must not depend on case.
    // When it is present, the user_agent option adds no second line.
    av_dict_set(&options, "headers", "user-agent: mine\r\n", 0);
    av_dict_set(&options, "user_agent", "ua1", 0);
    pb = open(options);
    ASSERT_NE(pb, nullptr);
    avio_close(pb);
    std::lock_guard<std::mutex> lock(loader.mutex);
    ASSERT_EQ(loader.requestHeaders.size(), 2u);
    // Cache mode 2 shows up twice: as the cache_net header and as the value 2 sent to the loader
    // under key 1001. The second open sets neither the cache mode nor the task type, so its block
    // has none of those lines.
    EXPECT_EQ(loader.requestHeaders[0], "X-MDL-ReadSource: cache_net\r\nUser-Agent: ua1\r\nX-Zv-ABR: 2\r\n");
    EXPECT_EQ(loader.requestHeaders[1], "user-agent: mine\r\n") << "no second User-Agent";
    EXPECT_EQ(loader.readSources.front(), 2);
}

TEST_F(MdlProtocolTest, NoSizeRefusesSeekFromTheEndAndStreamTypeMarksStreamed) {
    loader.data.assign(1000, 'y');
    loader.sendSize = false;
    loader.extraReply = "X-Loader-MDLInfoStreamType: 1\r\n";
    AVIOContext* pb = open(nullptr);
    ASSERT_NE(pb, nullptr);
    // The checks below call the protocol's own seek on the inner context, so FFmpeg's buffering
    // cannot answer in its place.
    zvplatform::ffext::ZvURLContext* h = zvplatform::ffext::zv_avio_url_context(pb);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->is_streamed, 1);
    // A seek from the end needs the size. The loader sent none, so the protocol returns an error
    // rather than guessing a position.
    EXPECT_EQ(h->prot->url_seek(h, -10, SEEK_END), AVERROR(EIO));
    EXPECT_EQ(h->prot->url_seek(h, 0, SEEK_SET), 0) << "the current offset needs no loader";
    avio_close(pb);
}

// The info record address in a reply is taken only when it is the one the
// loader published.
std::atomic<const void*> gRegistered{nullptr};
void recordHandle(const void* record) { gRegistered = record; }
int64_t noInfo(const char*, int, int64_t) { return -1; }

// The reply carries an address as a decimal number. It may be passed on only if it equals the
// published record, because otherwise a number from a header would be used as a pointer.
TEST_F(MdlProtocolTest, InfoHandleOnlyWhenItIsThePublishedRecord) {
    static const zvplatform::ffext::ZvMdlInfoContext ctx{recordHandle, noInfo};
    zvplatform::ffext::zv_register_mdlctx(&ctx);
    // Only the address of this variable matters; its value is never read.
    static int published = 0;
    loader.data.assign(10, 'z');
    loader.extraReply = "X-Loader-MDLInfoHandle: 4096\r\n";
    avio_close(open(nullptr));
    EXPECT_EQ(gRegistered.load(), nullptr) << "a number that is not the published record";
    zvplatform::ffext::zv_publish_mdl_info_record(&published);
    loader.extraReply = "X-Loader-MDLInfoHandle: " + std::to_string(reinterpret_cast<uintptr_t>(&published)) + "\r\n";
    avio_close(open(nullptr));
    EXPECT_EQ(gRegistered.load(), &published);
    // The published record and the context are process-wide, so both are cleared before other
    // tests open mdl URLs.
    zvplatform::ffext::zv_publish_mdl_info_record(nullptr);
    zvplatform::ffext::zv_register_mdlctx(nullptr);
}

// ---- mem, memorydatasource, hlsproxy, host protocol ----

std::string readAll(const std::string& url, int* error) {
    // Returns the text and, through error, why reading stopped: the open's code if that failed,
    // otherwise the last read's result, normally AVERROR_EOF. The 4-byte buffer makes longer texts
    // take several reads, for example 4, 4 and 2 bytes for ten digits.
    AVIOContext* pb = nullptr;
    *error = zvplatform::ffext::zv_avio_open(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr);
    if (*error < 0) return std::string();
    std::string out;
    unsigned char b[4];
    int n;
    while ((n = avio_read(pb, b, sizeof b)) > 0) out.append(reinterpret_cast<char*>(b), n);
    *error = n;
    avio_close(pb);
    return out;
}

TEST(MemProtocols, MemServesItsOwnText) {
    registerMemProtocols();
    int error = 0;
    EXPECT_EQ(readAll("mem://qash", &error), "mem://qash");
    EXPECT_EQ(error, AVERROR_EOF);
    AVIOContext* pb = nullptr;
    ASSERT_EQ(zvplatform::ffext::zv_avio_open(&pb, "mem://drevo", AVIO_FLAG_READ, nullptr, nullptr), 0);
    EXPECT_EQ(zvplatform::ffext::zv_avio_seek_control(pb, 0, AVSEEK_SIZE), 11);
    EXPECT_EQ(avio_seek(pb, 3, SEEK_SET), 3);
    unsigned char b[3];
    ASSERT_EQ(avio_read(pb, b, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), "://");
    avio_close(pb);
    EXPECT_EQ(mapMdlSegmentsToReservedHost("#EXTM3U\nmdl://id1/?k=a\nhttp://x/y\nmdl://id2/"),
              std::string("#EXTM3U\n") + zvplatform::ffext::kZvReservedMdlPrefix + "id1/?k=a\nhttp://x/y\n" +
                  zvplatform::ffext::kZvReservedMdlPrefix + "id2/");
}

class FakeSource : public IMemoryDataSource {
public:
    int getMDSVersion() override { return 1; }
    int open(const std::string& name) override {
        opened = name;
        return name == "bad" ? -1 : 3;
    }
    int64_t getSize(int) override { return static_cast<int64_t>(data.size()); }
    // The results have separate meanings: a positive number is bytes copied, 0 is nothing yet and
    // -1 is the end. With a null buffer nothing is copied, and the call just tells whether pos
    // lies within the data, the end included.
    int64_t readAt(int, int64_t pos, uint8_t* buf, int offset, int size) override {
        if (!buf) return pos <= static_cast<int64_t>(data.size()) ? 0 : -1;
        if (emptyReads > 0) {
            --emptyReads;
            return 0;
        }
        if (pos >= static_cast<int64_t>(data.size())) return -1;
        const int n = std::min<int>(size, static_cast<int>(data.size() - pos));
        memcpy(buf + offset, data.data() + pos, n);
        return n;
    }
    void close(int) override { ++closes; }
    std::string data = "0123456789";
    std::string opened;
    int emptyReads = 0;
    int closes = 0;
};

TEST(MemProtocols, MemoryDataSourceOnlyForRegisteredSources) {
    registerMemProtocols();
    auto source = std::make_shared<FakeSource>();
    source->emptyReads = 2; // "no bytes yet" is retried, never handed to FFmpeg
    const int64_t number = registerMemoryDataSource(source);
    int error = 0;
    EXPECT_EQ(readAll("memorydatasource://" + std::to_string(number) + "clip.mp4", &error), "0123456789");
    EXPECT_EQ(error, AVERROR_EOF);
    EXPECT_EQ(source->opened, "clip.mp4");
    EXPECT_EQ(source->closes, 1);
    // The source refuses this name with -1, which the open turns into EINVAL.
    readAll("memorydatasource://" + std::to_string(number) + "bad", &error);
    EXPECT_EQ(error, AVERROR(EINVAL));
    readAll("memorydatasource://" + std::to_string(number + 1000) + "clip.mp4", &error);
    EXPECT_EQ(error, AVERROR(EINVAL)) << "a number never handed over";
    readAll("memorydatasource://140737488355328clip", &error);
    EXPECT_EQ(error, AVERROR(EINVAL)) << "never read as an address";
    // Dropping the test's pointer is enough to make the number useless, so the registration does
    // not keep the source alive.
    source.reset();
    readAll("memorydatasource://" + std::to_string(number) + "clip.mp4", &error);
    EXPECT_EQ(error, AVERROR(EINVAL)) << "the source is gone";
    unregisterMemoryDataSource(number);
}

// Passed to the registration by address, so the order and the types of the fields are the
// contract. The functions are stored as plain pointers, which lets a test leave out any one of
// them.
struct HlsTable {
    int32_t version;
    void* create;
    void* setInterrupt;
    void* open;
    void* read;
    void* close;
    void* release;
};

// Returns a handle that is merely not null. The other fakes ignore it, so it is never
// dereferenced.
void* hlsCreate(const char*, void*) { return reinterpret_cast<void*>(1); }
void hlsSetInterrupt(void*, Interrupt) {}
int hlsOpen(void*, int) { return 0; }
int hlsReadNothing(void*, unsigned char*, int) { return 0; }
int hlsClose(void*) { return 0; }
void hlsRelease(void*) {}

TEST(MemProtocols, HlsProxyAndHostProtocolRegistration) {
    EXPECT_EQ(register_hlsproxy_protocol(nullptr), -2);
    // Both the version and the functions are wrong here, and the result is -3, so the version is
    // checked before the missing functions.
    HlsTable table{2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(register_hlsproxy_protocol(&table), -3);
    table = HlsTable{1,
                     reinterpret_cast<void*>(hlsCreate),
                     reinterpret_cast<void*>(hlsSetInterrupt),
                     reinterpret_cast<void*>(hlsOpen),
                     reinterpret_cast<void*>(hlsReadNothing),
                     reinterpret_cast<void*>(hlsClose),
                     reinterpret_cast<void*>(hlsRelease)};
    EXPECT_EQ(register_hlsproxy_protocol(&table), 0);
    int error = 0;
    EXPECT_EQ(readAll("hlsproxy://x", &error), "");
    EXPECT_EQ(error, AVERROR_EOF) << "0 bytes from the proxy is the end";
    table.close = nullptr;
    // The refusal does more than return -4: the complete table accepted earlier no longer serves
    // either, and the next open fails.
    EXPECT_EQ(register_hlsproxy_protocol(&table), -4);
    readAll("hlsproxy://x", &error);
    EXPECT_EQ(error, AVERROR_INVALIDDATA) << "an incomplete table opens nothing";

    // Static, so that its address would stay valid beyond the test if it were kept.
    static zvplatform::ffext::ZvProtocol host{};
    host.name = "hostproto";
    EXPECT_EQ(registerThirdPartyProtocol(nullptr, true), -1);
    EXPECT_EQ(registerThirdPartyProtocol(&host, false), -1);
    // Neither refused call changed the name, which still has its default.
    EXPECT_EQ(getThirdPartyProtocolName(), "thirdparty");
}

} // namespace
