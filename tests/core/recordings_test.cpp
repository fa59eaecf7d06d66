#include "core/recordings.h"

#include "common/utf8_path.h"
#include "core/commands.h"
#include "platform/disk_space.h"
#include "support/recording_host.h"
#include "support/segment_writer.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

namespace orlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Makes the parent folders first, since an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed when the statement ends, and the caller can resize,
// re-date or measure the file on the next line.
void write_bytes(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A one-second recording (30 video frames) that is still being written.
void write_recording(const fs::path &path, std::uint32_t seconds = 1) {
    fs::create_directories(path.parent_path());
    // A failing ASSERT in a void helper returns from the helper only. The test is marked as failed
    // but carries on, so later mismatches in the same test may only follow from this one.
    ASSERT_TRUE(test::segment::write_segment(path, seconds, 30, 50).ok());
}

// Clears the free-space stand-in however a test ends.
struct FreeSpaceGuard {
    ~FreeSpaceGuard() { platform::set_free_space_fault(nullptr); }
};

// Gives each test its own temporary folder, a backend on a recording host, a tray item that
// remembers its texts, and a fixed amount of free space. Members are built in the order they are
// declared: backend needs host, and folder needs temp.
class StorageStatusTest : public ::testing::Test {
  protected:
    FreeSpaceGuard free_space_guard;
    test::TempDir temp;
    std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
    std::shared_ptr<test::RecordingTrayItem> tray = std::make_shared<test::RecordingTrayItem>();
    Backend backend{host};
    // Queries pass the parent, temp.path(), as the output directory, and the recordings are looked
    // for in this subfolder. It does not exist until a test creates it.
    fs::path folder = temp.path() / "orloms";

    // Puts the tray item into the slot that label updates go through, and fixes free space at 5 GB
    // with error code 0, so that whole JSON dumps can be compared whatever disk the tests run on.
    StorageStatusTest() {
        **backend.state().tray_storage_item->lock() = tray;
        platform::set_free_space_fault([](const fs::path &) {
            return platform::FreeSpaceAnswer{0, 5'000'000'000};
        });
    }

    // The limit travels as text, as the settings hold it. The default "10" comes back as a
    // limitBytes of 10,000,000,000.
    Result<nlohmann::ordered_json> query(const std::string &limit = "10") {
        return backend.invoke("storage_status",
                              json{{"settings",
                                    {{"outputDirectory", path_to_utf8(temp.path())},
                                     {"retentionGigabytes", limit}}}});
    }
    // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. An
    // unexpected success yields an empty text, so the caller's comparison fails too and
    // result.error() is not read from a success.
    std::string error_of_query() {
        auto result = query();
        EXPECT_FALSE(result.ok()) << result->dump();
        return result ? std::string() : result.error();
    }
};

// Comparing the whole dump also pins the key order and the 0.0 form of the seconds. With no files
// the reserve is still 1 GB, its lower bound.
TEST_F(StorageStatusTest, MissingFolderIsEmptyAndTheLabelSaysSo) {
    auto result = query();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->dump(), R"({"usedBytes":0,"limitBytes":10000000000,"recordedSeconds":0.0,)"
                              R"("freeBytes":5000000000,"reserveBytes":1000000000})");
    // The tray follows the page's figures, also before the folder exists.
    EXPECT_EQ(tray->texts(), std::vector<std::string>{"Storage: 0.0/10.0 GB (0%)"});
}

TEST_F(StorageStatusTest, EmptyFolderSetsTheLabel) {
    fs::create_directories(folder);
    auto result = query();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->dump(), R"({"usedBytes":0,"limitBytes":10000000000,"recordedSeconds":0.0,)"
                              R"("freeBytes":5000000000,"reserveBytes":1000000000})");
    EXPECT_EQ(tray->texts(), std::vector<std::string>{"Storage: 0.0/10.0 GB (0%)"});
}

// The recordings inside the folder last 3 + 2 + 1 = 6 seconds. The file named just ".mp4" adds its
// bytes but is not parsed, or the query would fail on it. The 50-second clip can be reached only
// through a link, so following the link would give 56 seconds.
TEST_F(StorageStatusTest, MeasuresNestedRecordingsAndCountsEveryFile) {
    write_recording(folder / "2026-08-22_14-03-07-123456.mp4", 3);
    write_recording(folder / "old" / "deeper" / "CLIP.Mp4", 2);
    write_recording(folder / "x.tar.mp4", 1);
    write_bytes(folder / ".mp4", "not a movie, and not measured");
    write_bytes(folder / "notes.txt", "text");
    fs::create_directories(temp.path() / "elsewhere");
    write_recording(temp.path() / "elsewhere" / "linked.mp4", 50);
    // The error code overload does not throw, so the test still runs, without the link, where the
    // system refuses to create one.
    std::error_code no_links;
    fs::create_directory_symlink(temp.path() / "elsewhere", folder / "link", no_links);

    std::uint64_t used = 0;
    // This iterator does not enter linked directories by default, so the sum leaves out the clip
    // behind the link, as the backend is expected to.
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            used += entry.file_size();
        }
    }
    // Pad with a sparse file so the total lands on a round figure for the label.
    const std::uint64_t target = 3'412'000'000;
    write_bytes(folder / "padding.bin", "");
    // The padding is added after the sum was taken and was empty until now, so it makes up exactly
    // the difference. 3,412,000,000 of 10,000,000,000 is 34.12 %, shown as 34%.
    fs::resize_file(folder / "padding.bin", target - used);

    auto result = query();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)["usedBytes"], target);
    EXPECT_EQ((*result)["recordedSeconds"], 6.0);
    EXPECT_EQ(tray->texts(), std::vector<std::string>{"Storage: 3.4/10.0 GB (34%)"});
}

// The reserve is the larger of 1 GB and twice the biggest single file. A free space that cannot be
// read becomes null and does not fail the query.
TEST_F(StorageStatusTest, ReserveIsTwiceTheLargestFileAndUnknownFreeSpaceIsNull) {
    std::vector<fs::path> asked;
    std::mutex asked_mutex;
    platform::set_free_space_fault([&](const fs::path &path) {
        // The lock keeps the list sound whichever thread the query asks from.
        std::lock_guard<std::mutex> lock(asked_mutex);
        asked.push_back(path);
        // The odd last digit would show any rounding on the way to the JSON.
        return platform::FreeSpaceAnswer{0, 7'000'000'001};
    });
    // Sparse files: their sizes count, their room on the disk does not matter here.
    const std::pair<std::vector<std::uint64_t>, std::uint64_t> cases[] = {
        {{}, 1'000'000'000},
        {{1, 499'999'999}, 1'000'000'000},
        {{500'000'001, 3}, 1'000'000'002},
        {{300'000'000, 700'000'000, 20}, 1'400'000'000},
    };
    // 499,999,999 doubled is 999,999,998, so the lower bound holds; 500,000,001 doubled is
    // 1,000,000,002 and just passes it. In the last case the biggest file is 700,000,000, giving
    // 1,400,000,000; doubling the sum of the sizes would give 2,000,000,040.
    for (const auto &[sizes, reserve] : cases) {
        // Starts each case from an empty folder, or the biggest file of an earlier case would set
        // the reserve.
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const fs::path file = folder / ("part" + std::to_string(i) + ".bin");
            write_bytes(file, "");
            fs::resize_file(file, sizes[i]);
        }
        auto result = query();
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ((*result)["reserveBytes"], reserve) << sizes.size() << " files";
        EXPECT_EQ((*result)["freeBytes"], 7'000'000'001U);
    }
    EXPECT_EQ(asked.back(), folder);

    // A nonzero error code means the figure is not known. The files of the last case are still in
    // the folder, so the reserve stays at 1,400,000,000.
    platform::set_free_space_fault([](const fs::path &) {
        return platform::FreeSpaceAnswer{13, {}};
    });
    auto unknown = query();
    ASSERT_TRUE(unknown.ok()) << unknown.error();
    EXPECT_TRUE((*unknown)["freeBytes"].is_null());
    EXPECT_EQ((*unknown)["reserveBytes"], 1'400'000'000U);
}

// On a disk of a known size: a folder not made yet reports that disk's free space, and what
// the recordings take is gone from it.
TEST_F(StorageStatusTest, FreeSpaceOfASmallDisk) {
    // Removes the fixed answer set by the fixture, so that the mounted disk itself is asked.
    platform::set_free_space_fault(nullptr);
    constexpr std::uint64_t block = 65536;
    auto disk = test::SmallDisk::mount(100 * block);
    if (!disk) {
        // A disk that cannot be mounted is a failure where one is required, and a skipped test
        // elsewhere.
        ASSERT_FALSE(test::small_disk_required()) << "no small disk: " << disk.error();
        GTEST_SKIP() << "no small disk: " << disk.error();
    }
    const fs::path output = (*disk)->path() / "videos";
    const auto query_disk = [&] {
        return backend.invoke("storage_status", json{{"settings",
                                                      {{"outputDirectory", path_to_utf8(output)},
                                                       {"retentionGigabytes", "1"}}}});
    };
    auto missing = query_disk();
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_EQ(missing->dump(), R"({"usedBytes":0,"limitBytes":1000000000,"recordedSeconds":0.0,)"
                               R"("freeBytes":6553600,"reserveBytes":1000000000})");

    fs::create_directories(output / "orloms");
    // The sparse files used in other tests may take no room, but here the disk must really fill
    // up: 100 blocks less 30 leaves 70, or 4,587,520 bytes.
    test::write_filled_file(output / "orloms" / "a.bin", 30 * block);
    auto measured = query_disk();
    ASSERT_TRUE(measured.ok()) << measured.error();
    EXPECT_EQ((*measured)["usedBytes"], 30 * block);
    EXPECT_EQ((*measured)["freeBytes"], 70 * block);
}

// One unreadable recording fails the whole query, and the label is then left as it was. The first
// file has no content to parse; the second parses, but describes its tracks without any media to
// take a duration from.
TEST_F(StorageStatusTest, FailuresNameTheFileAndKeepTheLabel) {
    const auto empty = folder / "sub" / "2026-08-22_15-00-00-000000.mp4";
    write_bytes(empty, "");
    EXPECT_EQ(error_of_query(),
              "Could not parse recording " + path_to_utf8(empty) + ": ftyp not found");

    fs::remove(empty);
    const auto init_only = folder / "init.mp4";
    write_bytes(init_only, test::segment::init_block(
                               {test::segment::video_track(), test::segment::opus_track()}));
    EXPECT_EQ(error_of_query(),
              "Recording " + path_to_utf8(init_only) + " has no usable duration metadata");
    EXPECT_TRUE(tray->texts().empty());

    // The limit is checked before the folder is looked at.
    auto zero = query("0");
    // The folder still holds init.mp4, which would fail the query by itself, so getting the limit
    // message shows that the limit comes first.
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error(), "Recording storage limit must be at least 1 GB");
    auto words = query("ten");
    ASSERT_FALSE(words.ok());
    EXPECT_EQ(words.error(), "Recording storage limit must be a whole number of gigabytes");
}

TEST_F(StorageStatusTest, ARepeatedQueryGivesTheSameAnswersAsAFreshOne) {
    const auto first = folder / "a.mp4";
    const auto second = folder / "b.mp4";
    write_recording(first, 2);
    write_recording(second, 3);
    // The second round may reuse what the first one measured, and must still add up to 2 + 3
    // seconds.
    for (int round = 0; round < 2; ++round) {
        auto result = query();
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ((*result)["recordedSeconds"], 5.0);
    }
    // Same length, new contents and a new time: measured again, not taken from before.
    std::string bytes;
    {
        // The inner scope closes this stream before the same file is opened for writing.
        std::ifstream in(second, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Replaces four bytes with four, so the file's length cannot give the change away.
    bytes.replace(0, 4, std::string(4, '\0'));
    write_bytes(second, bytes);
    // Moves the time on explicitly, because a rewrite this soon could fall within the resolution
    // of the file system's clock and leave the time unchanged.
    fs::last_write_time(second, fs::last_write_time(second) + std::chrono::seconds(5));
    auto broken = query();
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error(),
              "Could not parse recording " + path_to_utf8(second) + ": ftyp not found");
    // A failure is not remembered either, and a deleted file's time is gone.
    fs::remove(second);
    write_recording(second, 4);
    auto mended = query();
    ASSERT_TRUE(mended.ok()) << mended.error();
    EXPECT_EQ((*mended)["recordedSeconds"], 6.0);
    fs::remove(second);
    auto fewer = query();
    ASSERT_TRUE(fewer.ok()) << fewer.error();
    EXPECT_EQ((*fewer)["recordedSeconds"], 2.0);
}

// Calls storage_status directly with a cache of its own, so that the number of entries can be
// seen. It falls from 2 to 1 once b.mp4 is no longer listed, which keeps deleted recordings from
// piling up in the cache.
TEST_F(StorageStatusTest, CacheKeysOnTheOpenedFileAndForgetsUnlistedFiles) {
    write_recording(folder / "a.mp4", 2);
    write_recording(folder / "b.mp4", 3);
    DurationCache cache;
    StorageSettings settings{path_to_utf8(temp.path()), "10"};
    auto cold = storage_status(settings, backend.state(), &cache);
    ASSERT_TRUE(cold.ok()) << cold.error();
    EXPECT_EQ(cache.size(), 2U);
    fs::remove(folder / "b.mp4");
    auto warm = storage_status(settings, backend.state(), &cache);
    ASSERT_TRUE(warm.ok()) << warm.error();
    EXPECT_EQ(warm->recorded_seconds, 2.0);
    EXPECT_EQ(cache.size(), 1U);
}

// Rounding works on the value as a double holds it. 0.25 and 0.75 are exact ties and go to the
// even digits 0.2 and 0.8, while 0.35 and 1.05 are not exact and go to the nearer side.
// Percentages follow the same rule: 12.5 becomes 12 and 52.5 becomes 52.
TEST(StorageLabel, RoundsTheExactValueWithTiesToEven) {
    struct Case {
        std::uint64_t used;
        std::uint64_t limit;
        const char *label;
    };
    const Case cases[] = {
        {3'412'000'000, 10'000'000'000, "Storage: 3.4/10.0 GB (34%)"},
        {0, 10'000'000'000, "Storage: 0.0/10.0 GB (0%)"},
        {250'000'000, 1'000'000'000, "Storage: 0.2/1.0 GB (25%)"},   // 0.25 is a tie
        {750'000'000, 1'000'000'000, "Storage: 0.8/1.0 GB (75%)"},   // so is 0.75
        {125'000'000, 1'000'000'000, "Storage: 0.1/1.0 GB (12%)"},   // 12.5 %
        {350'000'000, 1'000'000'000, "Storage: 0.3/1.0 GB (35%)"},   // 0.35 is just below
        {1'050'000'000, 2'000'000'000, "Storage: 1.1/2.0 GB (52%)"}, // 1.05 just above, 52.5
        {10'000'000'000, 10'000'000'000, "Storage: 10.0/10.0 GB (100%)"},
        {25'000'000'000, 10'000'000'000, "Storage: 25.0/10.0 GB (100%)"},
        {5, 0, "Storage: 0.0/0.0 GB (0%)"},
    };
    // Above the limit the percentage stops at 100 while the gigabytes go on, as in 25.0/10.0. A
    // limit of 0 shows 0% and must not lead to a division.
    for (const auto &c : cases) {
        EXPECT_EQ(storage_label(c.used, c.limit), c.label) << c.used << " of " << c.limit;
    }
}

TEST(StorageLabel, PoisonedOrEmptySlotIsLeftAlone) {
    test::TempDir temp;
    ProcessState state;
    refresh_storage_label(state, temp.path(), 1'000'000'000); // empty slot: nothing to do
    auto tray = std::make_shared<test::RecordingTrayItem>();
    **state.tray_storage_item->lock() = tray;
    // The tray goes in before the slot is poisoned, so the missing text is due to the poisoning
    // and not to an empty slot.
    state.tray_storage_item->poison();
    refresh_storage_label(state, temp.path(), 1'000'000'000);
    EXPECT_TRUE(tray->texts().empty());
}

// Only the last extension counts, in either letter case, and something must stand before it:
// "..mp4" has the stem "." and passes, while ".mp4" is all stem and does not.
TEST(RecordingFiles, ExtensionRule) {
    const std::pair<const char *, bool> cases[] = {
        {"a.mp4", true}, {"CLIP.Mp4", true}, {"x.tar.mp4", true},   {"..mp4", true},
        {".mp4", false}, {"mp4", false},     {"a.mp4.part", false}, {"a.mp41", false},
        {"a.", false},   {"a.m4", false},
    };
    for (const auto &[name, mp4] : cases) {
        EXPECT_EQ(has_mp4_extension(fs::path("dir") / name), mp4) << name;
    }
}

// The sizes are 1 and 2 bytes, so a followed link to two.bin would show both as a third entry and
// as a total of 5.
TEST(RecordingFiles, ListsFilesWithTimesAndSkipsLinks) {
    test::TempDir temp;
    write_bytes(temp.path() / "a" / "one.mp4", "1");
    write_bytes(temp.path() / "two.bin", "22");
    std::error_code no_links;
    fs::create_symlink(temp.path() / "two.bin", temp.path() / "a" / "link.bin", no_links);
    auto files = collect_recording_files(temp.path());
    ASSERT_TRUE(files.ok()) << files.error();
    ASSERT_EQ(files->size(), 2U);
    std::uint64_t total = 0;
    for (const auto &file : *files) {
        total += file.size;
        EXPECT_NE(file.path.filename(), "link.bin");
    }
    EXPECT_EQ(total, 3U);

    // The listing itself reports a missing folder as an error, whereas the storage_status command
    // answers with zeros for one.
    auto missing = collect_recording_files(temp.path() / "none");
    ASSERT_FALSE(missing.ok());
#ifdef _WIN32
    const char *not_found = "(os error 3)"; // ERROR_PATH_NOT_FOUND: a folder is missing
#else
    const char *not_found = "(os error 2)";
#endif
    // Looks only for the error number, so the wording in front of it is left open.
    EXPECT_NE(missing.error().find(not_found), std::string::npos) << missing.error();
}

} // namespace
} // namespace orlo
