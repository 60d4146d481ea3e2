/*
 * Checks storage statistics at three levels: the counters of one file, the report over several
 * cache directories, and the daily I/O byte counts kept in a file. JSON is mostly read back
 * through parse(), so values are compared and the order of fields does not matter. The tests that
 * depend on the date share one settable clock and move it by hand, which makes save intervals and
 * day changes exact without waiting.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "loader/storage/file/MDLStorageStatistics.h"
#include "tests/loader/storage/StorageTestUtil.h"

using namespace com::xq::zvm::mdlv2;
using zvtest::TempDir;

namespace {

// EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. After unreadable text the caller therefore goes on with whatever was
// parsed.
Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

TEST(StorageFileStat, JsonHasEveryKeyAndAverages) {
    StorageFileStat stat;
    const std::string empty = stat.GetStatisticsJson();
    EXPECT_EQ(empty.find('\n'), std::string::npos) << "compact";
    Json::Value json = parse(empty);
    EXPECT_EQ(json.size(), 22u);
    EXPECT_EQ(json["wr_disk_avg_time"].asInt(), 0);
    // The second argument acts as a threshold: 10 and 20 reach it and 1 does not, hence the count
    // of 2. The average is (10 + 20 + 1) / 3 = 10 in whole numbers.
    stat.addWriteTime(10, 10);
    stat.addWriteTime(20, 10);
    stat.addWriteTime(1, 10);
    stat.enable_mem_cache = true;
    stat.last_disk_err_code = 2102;
    // Larger than 4294967295, so a 32-bit step on the way into the JSON would change the value.
    stat.wr_disk_size = 5000000000ULL;
    json = parse(stat.GetStatisticsJson());
    EXPECT_EQ(json["wr_disk_avg_time"].asInt(), 10);
    EXPECT_EQ(json["wr_disk_etime_cnt"].asInt(), 2);
    EXPECT_EQ(json["enable_mem_cache"].asInt(), 1);
    EXPECT_EQ(json["last_disk_err_code"].asInt(), 2102);
    EXPECT_EQ(json["wr_disk_size"].asUInt64(), 5000000000ULL);
    // The baseline was taken before any counter was touched, so a reported field changed above and
    // missed by Reset() makes this comparison fail.
    stat.Reset();
    EXPECT_EQ(parse(stat.GetStatisticsJson()), parse(empty));
}

TEST(MDLStorageStatistics, DirectoryReport) {
    TempDir dir;
    // Only a.mdl may count, and the sizes show it: 3000 bytes are 2 whole KiB, but with the
    // 100-byte node file the sum would be 3, and with either 5000-byte file 7.
    zvtest::writeFileBytes(dir.file("a.mdl"), std::vector<uint8_t>(3000, 1));
    zvtest::writeFileBytes(dir.file("a.mdlnodeconf"), std::vector<uint8_t>(100, 1));
    zvtest::writeFileBytes(dir.file(".hidden"), std::vector<uint8_t>(5000, 1));
    mkdir(dir.file("sub").c_str(), 0700);
    zvtest::writeFileBytes(dir.file("sub/b.mdl"), std::vector<uint8_t>(5000, 1));

    MDLStorageStatistics stats;
    stats.AddDiskDirStat(1, (dir.path() + "/").c_str());
    stats.AddDiskDirStat(2, nullptr);
    stats.AddDiskDirStat(3, "top");
    // Three directories are registered, so -1 and 5 match none of them and must have no effect.
    // Index 0 ends up with two creations and one deletion.
    stats.IncreaseCreateFile(-1);
    stats.IncreaseCreateFile(5);
    stats.IncreaseCreateFile(0);
    stats.IncreaseCreateFile(0);
    stats.IncreaseDeleteFile(0);
    // Neither call may disturb the report: it still has three entries and the first keeps its
    // path.
    stats.UpdateDiskDirPath(9, "x");
    stats.UpdateDiskDirPath(1, nullptr);
    stats.diskio_write_f_cnt = 4;

    Json::Value report = parse(stats.GetStatisticsJson());
    ASSERT_EQ(report["dir_stat"].size(), 3u);
    const Json::Value& first = report["dir_stat"][0];
    // For a directory /tmp/t1 the parent is /tmp, and the expected name becomes tmp/t1.
    const std::string parent = dir.path().substr(0, dir.path().rfind('/'));
    const std::string expectedDir =
        parent.substr(parent.rfind('/') + 1) + "/" + dir.path().substr(dir.path().rfind('/') + 1);
    EXPECT_EQ(first["disk_dir"].asString(), expectedDir) << "the last two components, without the trailing slash";
    EXPECT_EQ(first["disk_file_cnt"].asInt(), 1) << "node files, hidden files and subdirectories are not counted";
    EXPECT_EQ(first["disk_size"].asInt(), 2);
    EXPECT_EQ(first["disk_creat_file_cnt"].asInt(), 2);
    EXPECT_EQ(first["disk_del_file_cnt"].asInt(), 1);
    EXPECT_EQ(first["disk_dir_type"].asInt(), 1);
    EXPECT_EQ(report["dir_stat"][1]["disk_dir"].asString(), "");
    EXPECT_EQ(report["dir_stat"][2]["disk_dir"].asString(), "top");
    EXPECT_EQ(report["diskio_write_f_cnt"].asInt(), 4);
    EXPECT_EQ(report["log_type"].asString(), "bb_storage");
    EXPECT_EQ(report["sto_stat_id"].asString(), "1");

    // Taking the first report cleared its counts, so one more deletion reads 1 instead of 2 and
    // the creations read 0.
    stats.IncreaseDeleteFile(0);
    report = parse(stats.GetStatisticsJson());
    EXPECT_EQ(report["dir_stat"][0]["disk_creat_file_cnt"].asInt(), 0) << "counts since the last report";
    EXPECT_EQ(report["dir_stat"][0]["disk_del_file_cnt"].asInt(), 1);
}

// The clock is a plain function that cannot capture anything, so its time lives here. A test must
// set it before use, or it sees what an earlier test left.
int64_t gNow = 0;
int64_t fakeNow() { return gNow; }

TEST(MDLDiskIoStatPersist, DailyCountsInTheStatisticsFile) {
    TempDir dir;
    // A whole number of 86400-second days after kDayOrigin, so this is the first second of a
    // counting day and the clock starts one hour into it.
    const int64_t day = MDLDiskIoStatPersist::kDayOrigin + 86400 * 100;
    gNow = day + 3600;
    std::string pathWithSlash;
    {
        MDLDiskIoStatPersist withSlash;
        withSlash.init((dir.path() + "/").c_str(), 0);
        pathWithSlash = withSlash.path();
    }
    MDLDiskIoStatPersist stat;
    stat.setClock(&fakeNow);
    stat.init(dir.path().c_str(), 60);
    EXPECT_EQ(stat.path(), pathWithSlash);
    EXPECT_EQ(stat.path(), dir.file("ioStatInfo.json"));
    EXPECT_FALSE(stat.needSave());
    gNow += 60;
    EXPECT_FALSE(stat.needSave()) << "more than the interval must pass";
    gNow += 1;
    EXPECT_TRUE(stat.needSave());
    EXPECT_FALSE(stat.needSave()) << "the check time moved";

    stat.addWriteBytes(300);
    stat.addReadBytes(200);
    stat.flushFile();
    const int64_t firstSave = stat.saveTime();
    // The pointer comes from a temporary vector that lives only to the end of this declaration.
    // Moving it into a variable of its own would leave it dangling.
    std::string text(reinterpret_cast<const char*>(zvtest::readFileBytes(stat.path()).data()),
                     zvtest::readFileBytes(stat.path()).size());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    Json::Value json = parse(text);
    EXPECT_EQ(json["statInfo"]["writeBytes"].asUInt64(), 300u);
    EXPECT_EQ(json["statInfo"]["readBytes"].asUInt64(), 200u);
    EXPECT_EQ(json["statInfo"]["saveTime"].asInt64(), firstSave);
    std::string info;
    // Unlike the file, this text leaves out saveTime.
    stat.getIoStatInfo(info);
    EXPECT_EQ(info, "{\"statInfo\":{\"readBytes\":200,\"writeBytes\":300}}");
    EXPECT_EQ(zvtest::fileMode(stat.path()), 0600u);

    // The last second of the day still keeps the 300 bytes. One second later the flush starts a
    // new day, and the zeros reach the file as well as the object.
    gNow = day + 86400 - 1; // the same day
    stat.flushFile();
    EXPECT_EQ(stat.writeBytes(), 300u);
    gNow = day + 86400; // the next day
    stat.flushFile();
    EXPECT_EQ(stat.writeBytes(), 0u);
    EXPECT_EQ(stat.saveTime(), gNow);
    json = parse(std::string(reinterpret_cast<const char*>(zvtest::readFileBytes(stat.path()).data()),
                             zvtest::readFileBytes(stat.path()).size()));
    EXPECT_EQ(json["statInfo"]["writeBytes"].asUInt64(), 0u);
    EXPECT_EQ(json["statInfo"]["saveTime"].asInt64(), gNow);
    EXPECT_TRUE(stat.needReset(day - 1, day));
    EXPECT_FALSE(stat.needReset(day, day + 86399));
}

TEST(MDLDiskIoStatPersist, LoadingTakesSavedCountsAndRefusesTextsNestedTooDeeply) {
    TempDir dir;
    gNow = MDLDiskIoStatPersist::kDayOrigin + 86400 * 100 + 3600;
    // Saved one minute before the clock's time and within the same counting day, so the counts
    // still apply.
    const std::string saved = "{\"statInfo\":{\"readBytes\":7,\"saveTime\":" + std::to_string(gNow - 60) +
                              ",\"writeBytes\":9}}";
    // The object and its 1000 arrays make 1001 levels. The brackets balance, so the depth is what
    // this row tests.
    const std::string deep = "{\"statInfo\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
    struct Row {
        const char* name;
        std::string text;
        uint64_t written;
    };
    for (const Row& row : {Row{"saved today", saved, 9u}, Row{"nested too deeply", deep, 0u}}) {
        SCOPED_TRACE(row.name);
        MDLDiskIoStatPersist stat;
        stat.setClock(&fakeNow);
        stat.init(dir.path().c_str(), 60);
        // The file can be written only after init(), which settles path(). loadFile() is then
        // called directly, so the row's text is what gets read.
        zvtest::writeFileBytes(stat.path(), std::vector<uint8_t>(row.text.begin(), row.text.end()));
        stat.loadFile();
        EXPECT_EQ(stat.writeBytes(), row.written);
    }
}

TEST(MDLDiskIoStatPersist, DisabledWithoutADirectory) {
    MDLDiskIoStatPersist stat;
    stat.init("", 60);
    EXPECT_FALSE(stat.enabled());
    EXPECT_FALSE(stat.needSave());
    stat.flushFile(); // no file, no crash
}

} // namespace
