// The file box appended to cache data files, in files of a temporary directory.
#include "network/libyqn/libutil/YQNFileBox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/network/NetTestUtil.h"

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
}

namespace {

class FileBox : public ::testing::Test {
public:
    void SetUp() override {
        char pattern[] = "/tmp/zv-filebox-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/data.bin";
        writeFile(std::string(1000, 'd')); // the cached data
        nodes.resize(3);
        for (size_t i = 0; i < nodes.size(); ++i) {
            nodes[i] = YQNFileNode{};
            nodes[i].offset = static_cast<int64_t>(i) * 1000;
            nodes[i].offset2 = 7;
            nodes[i].length = 100 + static_cast<int64_t>(i);
            nodes[i].saved_length = 50;
            memset(nodes[i].extra, static_cast<int>('a' + i), sizeof(nodes[i].extra));
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
            nodes[i].prev = i ? &nodes[i - 1] : nullptr;
        }
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void writeFile(const std::string& content) {
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    std::string readFile() {
        std::string content(static_cast<size_t>(std::filesystem::file_size(path)), '\0');
        const int fd = ::open(path.c_str(), O_RDONLY);
        EXPECT_EQ(read(fd, &content[0], content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        return content;
    }
    void save(const YQNFileNode* first, const char* key, int64_t value = 0x1122334455667788) {
        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        save_filebox(fd, value, first, key);
        close(fd);
    }
    // Reads the box back; the list is freed and its records returned.
    int load(const char* key, std::vector<YQNFileNode>* out = nullptr, int truncate = 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        YQNFileNode* first = reinterpret_cast<YQNFileNode*>(0x1);
        const int ret = read_filebox(fd, path.c_str(), &first, key, truncate);
        close(fd);
        if (ret) {
            EXPECT_EQ(first, nullptr);
        }
        for (YQNFileNode* n = first; n;) {
            if (out) out->push_back(*n);
            YQNFileNode* next = n->next;
            av_free(n);
            n = next;
        }
        return ret;
    }
    // Rewrites 4 bytes of the file at `offset` from its end.
    void patch32(int64_t fromEnd, uint32_t value) {
        std::string content = readFile();
        AV_WL32(&content[content.size() - fromEnd], value);
        writeFile(content);
    }

    std::string dir;
    std::string path;
    std::vector<YQNFileNode> nodes;
};

TEST_F(FileBox, RoundTripWithKey) {
    save(&nodes[0], "cache-key-1");
    const std::string content = readFile();
    const size_t boxLen = 48 * 3 + strlen("cache-key-1") + 56;
    ASSERT_EQ(content.size(), 1000 + boxLen);
    EXPECT_EQ(AV_RL32(&content[1000]), boxLen);
    EXPECT_EQ(content.substr(1004, 4), "zvmf");
    EXPECT_EQ(AV_RL32(&content[1012]), 3u);
    EXPECT_EQ(AV_RL64(&content[1016]), 0x1122334455667788u);
    EXPECT_EQ(content.substr(1036, 4), "mfni");
    EXPECT_EQ(content.substr(content.size() - 4), "zvmf");
    EXPECT_EQ(AV_RL32(&content[content.size() - 8]), boxLen);

    yqntest::LogCapture log;
    std::vector<YQNFileNode> back;
    ASSERT_EQ(load("cache-key-1", &back), 0);
    ASSERT_EQ(back.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(memcmp(&back[i], &nodes[i], 48), 0) << i;
        EXPECT_EQ(back[i].next == nullptr, i == 2);
        EXPECT_EQ(back[i].prev == nullptr, i == 0);
    }
    EXPECT_TRUE(log.contains("read file_box success:"));
    EXPECT_EQ(readFile().size(), content.size()); // read without truncation
}

TEST_F(FileBox, BoxWithoutKeyNeedsSomeKeyToRead) {
    save(&nodes[0], nullptr);
    EXPECT_EQ(std::filesystem::file_size(path), 1000u + 48 * 3 + 48);
    EXPECT_EQ(load(nullptr), -1);
    EXPECT_EQ(load("anything"), 0);
}

TEST_F(FileBox, KeysMustMatchInLengthAndText) {
    save(&nodes[0], "k1");
    yqntest::LogCapture log;
    EXPECT_EQ(load("k2"), -1);
    EXPECT_TRUE(log.contains("cache_file_key not equal open fail"));
    EXPECT_EQ(load("k10"), -1);
    EXPECT_TRUE(log.contains("input filekey size:3not equal read file_key size:2"));
    EXPECT_EQ(load("k1"), 0);
}

TEST_F(FileBox, KeyLongerThanTheRecordsIsReadWhole) {
    const std::string key(300, 'K');
    save(&nodes[2], key.c_str()); // one node: a 48-byte work buffer
    std::vector<YQNFileNode> back;
    EXPECT_EQ(load(key.c_str(), &back), 0);
    EXPECT_EQ(back.size(), 1u);
}

TEST_F(FileBox, TruncationRestoresTheDataFile) {
    const std::string before = readFile();
    save(&nodes[0], "key");
    EXPECT_EQ(load("key", nullptr, 1), 0);
    EXPECT_EQ(readFile(), before);
}

TEST_F(FileBox, EmptyListIsWrittenButNotRead) {
    save(nullptr, "key");
    EXPECT_EQ(std::filesystem::file_size(path), 1000u + 48 + 3 + 8);
    EXPECT_EQ(load("key"), -1);
}

TEST_F(FileBox, NothingIsWrittenForABadDescriptorAndNothingReadWithoutPath) {
    save_filebox(-1, 0, &nodes[0], "key");
    EXPECT_EQ(std::filesystem::file_size(path), 1000u);
    YQNFileNode* first = reinterpret_cast<YQNFileNode*>(0x1);
    EXPECT_EQ(read_filebox(0, nullptr, &first, "key", 0), -1);
    EXPECT_EQ(first, nullptr);
}

TEST_F(FileBox, DamagedOrForgedBoxesAreRefused) {
    const size_t boxLen = 48 * 3 + 3 + 56; // key "key"
    struct Case {
        const char* name;
        std::function<void(FileBox*)> damage;
    };
    const Case cases[] = {
        {"no trailer", [](FileBox* t) { t->writeFile(t->readFile() + "tail"); }},
        {"node record changed",
         [&](FileBox* t) {
             std::string c = t->readFile();
             c[1000 + 40 + 17] ^= 1;
             t->writeFile(c);
         }},
        {"length past the file start", [](FileBox* t) { t->patch32(8, 0x7fffffff); }},
        {"length below a header", [](FileBox* t) { t->patch32(8, 40); }},
        {"zero length", [](FileBox* t) { t->patch32(8, 0); }},
        {"node count beyond the box", [&](FileBox* t) { t->patch32(boxLen - 12, 0x01000000); }},
        {"negative node count", [&](FileBox* t) { t->patch32(boxLen - 12, 0xffffffff); }},
        {"node box size mismatch", [&](FileBox* t) { t->patch32(boxLen - 32, 48 * 2 + 8); }},
        {"key box running past the box", [&](FileBox* t) { t->patch32(3 + 16, 4000); }},
        {"key box below its header", [&](FileBox* t) { t->patch32(3 + 16, 4); }},
        {"header magic", [&](FileBox* t) { t->patch32(boxLen - 4, MKTAG('x', 'x', 'x', 'x')); }},
    };
    const std::string clean = readFile();
    for (const Case& c : cases) {
        writeFile(clean);
        save(&nodes[0], "key");
        ASSERT_EQ(load("key"), 0) << c.name;
        c.damage(this);
        EXPECT_EQ(load("key"), -1) << c.name;
    }
    // A file shorter than a trailer.
    writeFile("zvmf");
    EXPECT_EQ(load("key"), -1);
}

} // namespace
