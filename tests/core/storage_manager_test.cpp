/*
 * Checks how old recordings are removed, from a single pass up to the background worker.
 * RetentionPass calls enforce_storage_limit directly, ReservePass adds the free-space reserve
 * through storage_manager_pass, and StorageWorker starts threads with start_storage_manager and
 * watches their log and tray texts. Files get large nominal sizes and made-up ages, while deletion
 * errors and free space come from replaceable hooks that guards reset. Those hooks are shared by
 * the test thread and the workers, so a test waits for its workers to end before it finishes.
 */
#include "core/storage_manager.h"

#include "common/utf8_path.h"
#include "core/commands.h"
#include "core/recordings.h"
#include "platform/disk_space.h"
#include "platform/file_tree.h"
#include "platform/os_error.h"
#include "support/nul_path.h"
#include "support/recording_host.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace orlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// Decimal units, as the limits and labels use them: 8 * GB of files under a limit of "10" reads
// "8.0/10.0 GB (80%)".
constexpr std::uint64_t GB = 1'000'000'000;
constexpr std::uint64_t MB = 1'000'000;

// A sparse file of `size` bytes whose last write lies `age` seconds back.
void make_file(const fs::path &path, std::uint64_t size, int age) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the file exists and is no
    // longer open when it is resized.
    std::ofstream(path, std::ios::binary).put('x');
    fs::resize_file(path, size);
    // Set last, because writing and resizing would renew the time that decides the order of
    // deletion.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

// Gives bare file names, so "sub/a.mp4" is listed as "a.mp4". The iterator throws when the folder
// is missing, so a caller that may have none checks first.
std::vector<std::string> names_in(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) {
            names.push_back(path_to_utf8(entry.path().filename()));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Clears the injected deletion fault however a test ends.
struct DeleteFaultGuard {
    ~DeleteFaultGuard() { platform::set_delete_fault(nullptr); }
};

// Clears the free-space stand-in however a test ends.
struct FreeSpaceGuard {
    ~FreeSpaceGuard() { platform::set_free_space_fault(nullptr); }
};

// Sizes of the files below `root`, links left out: what they take of a disk made up for them.
std::uint64_t bytes_below(const fs::path &root) {
    std::uint64_t total = 0;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        // is_regular_file follows links, so without the second test a link to outside.bin would
        // count that file twice.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            total += entry.file_size();
        }
    }
    return total;
}

// A disk of `size` bytes made up for the test folder: its free space is what the files below
// `root` leave of it, so each deletion frees its size. A size of 0 is a disk that cannot be
// measured.
void make_up_disk(const fs::path &root, const std::atomic<std::uint64_t> &size) {
    // The hook keeps references, not copies: root and size must outlive it, and a later change of
    // size takes effect at the next query.
    platform::set_free_space_fault([&root, &size](const fs::path &) {
        const std::uint64_t disk = size.load();
        if (disk == 0) {
            return platform::FreeSpaceAnswer{5, {}};
        }
        const std::uint64_t used = bytes_below(root);
        // The sizes are unsigned; without the comparison, files larger than the disk would wrap
        // around to an enormous free space.
        return platform::FreeSpaceAnswer{0, used < disk ? disk - used : 0};
    });
}

// The folder is not created here, only named. make_file creates it on demand, so a test that makes
// no file runs against a missing folder.
class RetentionPass : public ::testing::Test {
  protected:
    test::TempDir temp;
    fs::path folder = temp.path() / "orloms";
    DeleteFaultGuard fault_guard;
};

TEST_F(RetentionPass, DeletesOldestFirstUntilWithinTheLimit) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, std::uint64_t>> files; // oldest first
        std::uint64_t limit;
        std::vector<std::string> left;
        std::uint64_t deleted_files;
        std::uint64_t deleted_bytes;
    };
    // The limit itself is allowed: 6 + 4 GB under 10 GB deletes nothing. In the last row 11 GB
    // stand against 9: notes.txt leaves 10, still too much, and sub/a.mp4 leaves 5, so 6 GB go in
    // two files.
    const Case cases[] = {
        {"exactly the limit",
         {{"a.mp4", 6 * GB}, {"b.mp4", 4 * GB}},
         10 * GB,
         {"a.mp4", "b.mp4"},
         0,
         0},
        {"4+4+4 over 10",
         {{"a.mp4", 4 * GB}, {"b.mp4", 4 * GB}, {"c.mp4", 4 * GB}},
         10 * GB,
         {"b.mp4", "c.mp4"},
         1,
         4 * GB},
        {"one file over the limit", {{"huge.mp4", 11 * GB}}, 10 * GB, {}, 1, 11 * GB},
        {"any kind of file, oldest first",
         {{"notes.txt", 1 * GB}, {"sub/a.mp4", 5 * GB}, {"b.mp4", 5 * GB}},
         9 * GB,
         {"b.mp4"},
         2,
         6 * GB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        int age = 1000;
        for (const auto &[name, size] : c.files) {
            // The age falls by one second per file, which makes the order in the table the order
            // from oldest to newest.
            make_file(folder / name, size, age--);
        }
        auto result = enforce_storage_limit(folder, c.limit);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->files_deleted, c.deleted_files);
        EXPECT_EQ(result->bytes_deleted, c.deleted_bytes);
        EXPECT_EQ(names_in(folder), c.left);
    }
    // The folder from the last row is still there, since remove_all runs at the start of a row and
    // not at its end.
    EXPECT_TRUE(fs::is_directory(folder / "sub")); // emptied folders stay
}

TEST_F(RetentionPass, EqualTimesGoInListingOrderAndLinksAreLeftAlone) {
    make_file(folder / "one.mp4", 3 * GB, 100);
    make_file(folder / "two.mp4", 3 * GB, 100);
    make_file(folder / "three.mp4", 3 * GB, 100);
    // make_file reads the clock anew for each file, so equal ages still give slightly different
    // times. Copying one stamp makes a true tie.
    const auto stamp = fs::last_write_time(folder / "one.mp4");
    fs::last_write_time(folder / "two.mp4", stamp);
    fs::last_write_time(folder / "three.mp4", stamp);
    make_file(temp.path() / "outside.bin", 50 * GB, 5000);
    // Creating a link can be refused, on Windows for want of a privilege. The error is kept here
    // so that the last check accepts a missing link.
    std::error_code no_links;
    fs::create_symlink(temp.path() / "outside.bin", folder / "link.bin", no_links);

    auto listed = collect_recording_files(folder);
    ASSERT_TRUE(listed.ok()) << listed.error();
    // Three and not four: the link is left out of the listing. If its target counted, 50 GB of the
    // oldest data would change what the pass deletes.
    ASSERT_EQ(listed->size(), 3U);
    auto result = enforce_storage_limit(folder, 7 * GB);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files_deleted, 1U);
    // The listing was taken before the pass, so its first entry tells which of the tied files must
    // go, whatever order the directory gives. 9 GB against 7 needs one deletion.
    EXPECT_FALSE(fs::exists((*listed)[0].path));
    EXPECT_TRUE(fs::exists((*listed)[1].path));
    EXPECT_TRUE(fs::exists(temp.path() / "outside.bin"));
    EXPECT_TRUE(fs::is_symlink(folder / "link.bin") || no_links);
}

TEST_F(RetentionPass, MissingFolderIsNothingToDo) {
    auto result = enforce_storage_limit(folder, GB);
    ASSERT_TRUE(result.ok()) << result.error();
    // A folder that does not exist is a success with nothing deleted, not an error.
    EXPECT_EQ(result->files_deleted, 0U);
}

TEST_F(RetentionPass, AFileThatCannotBeDeletedEndsThePass) {
    make_file(folder / "a.mp4", 4 * GB, 300);
    make_file(folder / "b.mp4", 4 * GB, 200);
    make_file(folder / "c.mp4", 4 * GB, 100);
    make_file(folder / "d.mp4", 4 * GB, 50);
    const auto stuck = folder / "b.mp4";
    // A result of 0 lets the real deletion go ahead, which is why a.mp4 does disappear; 13 is
    // handed back as the system's error for b.mp4.
    platform::set_delete_fault([&](const fs::path &path) { return path == stuck ? 13 : 0; });
    auto result = enforce_storage_limit(folder, 5 * GB);
    // 12 GB are left against a limit of 5, so c.mp4 would be next, but the pass does not step over
    // the stuck file to reach it.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Could not remove old recording " + path_to_utf8(stuck) + ": " +
                                  platform::os_error_text(13));
    // The oldest went before the failure; the newer ones wait for the next pass.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"b.mp4", "c.mp4", "d.mp4"}));
}

class ReservePass : public ::testing::Test {
  protected:
    test::TempDir temp;
    fs::path folder = temp.path() / "orloms";
    std::atomic<std::uint64_t> disk_size{0};
    // Declared after temp and disk_size, so it is destroyed before them and clears the hook that
    // refers to both.
    FreeSpaceGuard free_space_guard;
    std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
    App app{host, std::make_shared<ProcessState>(), {}, {}};

    // disk_size is still 0 at this point, which means an unmeasurable disk until the test stores a
    // size.
    ReservePass() { make_up_disk(temp.path(), disk_size); }
};

const std::string short_of_room =
    " GB free on the disk of the recordings folder; recording stops when it is full.";

TEST_F(ReservePass, DeletesTheOldestUntilTheReserveIsFreeAndNeverTheNewest) {
    struct Case {
        const char *name;
        std::uint64_t disk; // 0: its free space cannot be read
        std::vector<std::pair<const char *, std::uint64_t>> files; // oldest first
        // Checked before the reserve. Rows with 10 GB here stay far below it, so their deletions
        // come from the reserve alone.
        std::uint64_t limit;
        std::vector<std::string> left;
        // Expected log lines in order. Removals are reported before the shortage that remains
        // after them.
        std::vector<std::string> lines;
    };
    // Every disk also holds the 50 MB outside the folder.
    const Case cases[] = {
        {"room enough",
         10 * GB,
         {{"a.mp4", 1000 * MB}, {"b.mp4", 1000 * MB}},
         10 * GB,
         {"a.mp4", "b.mp4"},
         {}},
        {"oldest first until the reserve is free",
         1650 * MB,
         {{"a.mp4", 200 * MB}, {"b.mp4", 200 * MB}, {"c.mp4", 200 * MB}, {"d.mp4", 400 * MB}},
         10 * GB,
         {"c.mp4", "d.mp4"},
         {"notice: Removed 2 old recording chunk(s) (400000000 bytes) to keep 1.0 GB free on "
          "the disk."}},
        {"the newest stays, short of room",
         750 * MB,
         {{"a.mp4", 100 * MB}, {"b.mp4", 300 * MB}},
         10 * GB,
         {"b.mp4"},
         {"notice: Removed 1 old recording chunk(s) (100000000 bytes) to keep 1.0 GB free on "
          "the disk.",
          "error: Only 0.4" + short_of_room}},
        {"the reserve is twice the largest file",
         2150 * MB,
         {{"a.mp4", 300 * MB}, {"notes.txt", 10 * MB}, {"b.mp4", 700 * MB}},
         10 * GB,
         {"b.mp4"},
         {"notice: Removed 2 old recording chunk(s) (310000000 bytes) to keep 1.4 GB free on "
          "the disk."}},
        {"the limit goes first, then the reserve",
         1650 * MB,
         {{"a.mp4", 600 * MB}, {"b.mp4", 300 * MB}, {"c.mp4", 300 * MB}, {"d.mp4", 200 * MB}},
         1 * GB,
         {"c.mp4", "d.mp4"},
         {"notice: Removed 1 old recording chunk(s) (600000000 bytes) to stay within the "
          "storage limit.",
          "notice: Removed 1 old recording chunk(s) (300000000 bytes) to keep 1.0 GB free on "
          "the disk."}},
        {"one file, nothing to delete",
         350 * MB,
         {{"a.mp4", 100 * MB}},
         10 * GB,
         {"a.mp4"},
         {"error: Only 0.2" + short_of_room}},
        {"no folder yet, on a full disk",
         550 * MB,
         {},
         10 * GB,
         {},
         {"error: Only 0.5" + short_of_room}},
        {"free space unknown",
         0,
         {{"a.mp4", 100 * MB}, {"b.mp4", 100 * MB}},
         10 * GB,
         {"a.mp4", "b.mp4"},
         {}},
    };
    make_file(temp.path() / "outside.bin", 50 * MB, 5000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        // For the second row the sum is 1650 - 50 - 1000 = 600 MB free. Deleting a.mp4 and b.mp4
        // brings it to 800 and then 1000, exactly the reserve, and that is enough.
        disk_size = c.disk;
        int age = 1000;
        for (const auto &[name, size] : c.files) {
            make_file(folder / name, size, age--);
        }
        // The row without files must meet a folder that does not exist, so no link is put there
        // either.
        if (!c.files.empty()) {
            // Older than every recording and on the same disk, but only reachable by a link.
            std::error_code no_links;
            fs::create_symlink(temp.path() / "outside.bin", folder / "link.bin", no_links);
        }
        // A new host and state per row keep logs and samples apart, and also the memory that a
        // shortage was announced: two neighbouring rows both run short and both must warn.
        auto row_host = std::make_shared<test::RecordingHost>();
        const App row_app{row_host, std::make_shared<ProcessState>(), {}, {}};
        storage_manager_pass(row_app, folder, c.limit);

        std::vector<std::string> left;
        if (fs::exists(folder)) {
            for (const auto &name : names_in(folder)) {
                if (name != "link.bin") {
                    left.push_back(name);
                }
            }
        }
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(row_host->log_lines(), c.lines);
        std::vector<std::string> notices;
        for (const auto &line : c.lines) {
            if (line.rfind("error: Only ", 0) == 0) {
                // Dropping the seven characters of "error: " leaves the sentence that the
                // notification repeats after its own heading.
                notices.push_back("Disk almost full: " + line.substr(7));
            }
        }
        EXPECT_EQ(row_host->notifications(), notices);
        EXPECT_TRUE(fs::exists(temp.path() / "outside.bin"));

        // What the pass leaves for the alerts: the folder as listed, what went, the room after.
        std::uint64_t listed = 0;
        std::uint64_t kept = 0;
        for (const auto &[name, size] : c.files) {
            listed += size;
            if (std::find(left.begin(), left.end(), name) != left.end()) {
                kept += size;
            }
        }
        // The samples are copied out while the lock is held; the lock is released at the end of
        // the statement.
        const auto samples = **row_app.state->recordings_samples.lock();
        ASSERT_EQ(samples.size(), 1U);
        EXPECT_EQ(samples[0].folder, folder);
        EXPECT_EQ(samples[0].listed_bytes, listed);
        // Covers both kinds of deletion, those for the limit and those for the reserve.
        EXPECT_EQ(samples[0].deleted_bytes, listed - kept);
        if (c.disk == 0) {
            EXPECT_FALSE(samples[0].free_bytes.has_value());
        } else {
            // The room is measured after the deletions. In the second row that is 1650 - 50 - 600
            // = 1000 MB.
            EXPECT_EQ(samples[0].free_bytes, c.disk - 50 * MB - kept);
        }
    }
}

// Removing a.mp4 leaves 700 - 50 - 300 = 350 MB, shown as 0.4 GB. The newest file stays, so the
// shortage lasts until the disk size is changed.
TEST_F(ReservePass, TheWarningIsSaidOncePerShortfall) {
    make_file(folder / "a.mp4", 100 * MB, 200);
    make_file(folder / "b.mp4", 300 * MB, 100);
    const std::string warning = "Only 0.4" + short_of_room;
    disk_size = 700 * MB;
    storage_manager_pass(app, folder, 10 * GB);
    EXPECT_EQ(host->notifications(), std::vector<std::string>{"Disk almost full: " + warning});

    // Still short: neither this manager nor one that replaces it says it again.
    storage_manager_pass(app, folder, 10 * GB);
    // The number of owners with no worker running. A worker holds its own reference to the host,
    // so a return to this count shows that it has ended.
    const long idle = host.use_count();
    // The settings name the parent folder, and the manager works in "orloms" below it, the same
    // folder the direct passes use.
    auto replaced = start_storage_manager({path_to_utf8(temp.path()), "10"}, app);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    replaced->request_stop(); // it still makes its first pass
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (host.use_count() > idle && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(host.use_count(), idle) << "the replacing worker did not end";
    const auto said = [&] {
        const auto lines = host->log_lines();
        return std::count(lines.begin(), lines.end(), "error: " + warning);
    };
    EXPECT_EQ(said(), 1);

    // The reserve is free again for one pass; the next shortfall is said anew.
    disk_size = 1400 * MB;
    // 1400 - 50 - 300 = 1050 MB free satisfies the 1 GB reserve. This pass logs nothing, but it
    // ends the shortage, so the next one counts as new.
    storage_manager_pass(app, folder, 10 * GB);
    EXPECT_EQ(said(), 1);
    disk_size = 700 * MB;
    storage_manager_pass(app, folder, 10 * GB);
    EXPECT_EQ(said(), 2);
    EXPECT_EQ(host->notifications().size(), 2U);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"b.mp4"});
}

// A real disk of 1.05 GB: the space the deletions free is the space the disk then reports.
TEST(ReserveOnASmallDisk, FreesRealRoomAndWarnsWhenOnlyTheNewestIsLeft) {
    // Sizes are counted in blocks so that the free space can be predicted exactly: 16022 blocks
    // are 1,050,017,792 bytes, and with one file of 611 blocks left, 15411 are free.
    constexpr std::uint64_t block = 65536;
    auto disk = test::SmallDisk::mount(16022 * block);
    if (!disk) {
        // Where a small disk is required, a failed mount fails the test; elsewhere the test is
        // skipped.
        ASSERT_FALSE(test::small_disk_required()) << "no small disk: " << disk.error();
        GTEST_SKIP() << "no small disk: " << disk.error();
    }
    auto host = std::make_shared<test::RecordingHost>();
    Backend backend(host);
    const App &app = backend.app();
    const fs::path folder = (*disk)->path() / "orloms";
    fs::create_directories(folder);
    const auto write = [&](const char *name, std::uint64_t blocks, int age) {
        test::write_filled_file(folder / name, blocks * block);
        // Set after the content is written, since writing would make the file the newest.
        fs::last_write_time(folder / name,
                            fs::file_time_type::clock::now() - std::chrono::seconds(age));
    };
    write("a.bin", 611, 300);
    write("b.bin", 611, 200);
    write("c.bin", 611, 100); // 929,890,304 bytes left free

    // One deletion gives 14800 free blocks, 969,932,800 bytes, still below 1 GB. The second gives
    // 15411 blocks, 1,009,975,296 bytes, so c.bin can stay.
    storage_manager_pass(app, folder, 10 * GB);
    EXPECT_EQ(host->log_lines(),
              std::vector<std::string>{"notice: Removed 2 old recording chunk(s) (80084992 bytes) "
                                       "to keep 1.0 GB free on the disk."});
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"c.bin"});
    EXPECT_EQ(*platform::free_disk_bytes(folder), 15411 * block);

    write("d.bin", 3052, 10); // the segment being written (filler: any kind of file counts)
    // d.bin leaves 12359 blocks free. Deleting c.bin raises that to 12970, or 850,001,920 bytes,
    // shown as 0.9 GB. That is still short, but d.bin is now the newest and is kept. The repeated
    // pass finds the same state and must add no line.
    storage_manager_pass(app, folder, 10 * GB);
    storage_manager_pass(app, folder, 10 * GB);
    const std::string warning = "Only 0.9" + short_of_room;
    EXPECT_EQ(host->log_lines(),
              (std::vector<std::string>{
                  "notice: Removed 2 old recording chunk(s) (80084992 bytes) to keep 1.0 GB free "
                  "on the disk.",
                  "notice: Removed 1 old recording chunk(s) (40042496 bytes) to keep 1.0 GB free "
                  "on the disk.",
                  "error: " + warning}));
    EXPECT_EQ(host->notifications(), std::vector<std::string>{"Disk almost full: " + warning});
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"d.bin"});

    auto status = backend.invoke(
        "storage_status",
        json{{"settings",
              {{"outputDirectory", path_to_utf8((*disk)->path())}, {"retentionGigabytes", "10"}}}});
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ((*status)["freeBytes"], 12970 * block);
    // Twice d.bin is about 400 MB, so the 1 GB minimum applies.
    EXPECT_EQ((*status)["reserveBytes"], GB);
}

// A ChildProcessRecord that stands for a MediaMTX process that keeps running.
class RunningChild : public ChildProcessRecord {
  public:
    // An empty optional means that there is no exit status yet, so the child counts as running
    // however often it is asked.
    Result<std::optional<ExitStatus>> try_wait() override { return std::optional<ExitStatus>(); }
    Status terminate() override { return {}; }
    Status wait() override { return {}; }
};

// Fixture for tests with a live worker thread. It supplies the log, the tray item and the state a
// worker uses, and detects the end of a worker by counting the owners of the host.
class StorageWorker : public ::testing::Test {
  protected:
    test::TempDir temp;
    fs::path folder = temp.path() / "orloms";
    std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
    std::shared_ptr<test::RecordingTrayItem> tray = std::make_shared<test::RecordingTrayItem>();
    App app{host, std::make_shared<ProcessState>(), {}, {}};
    StorageSettings settings{path_to_utf8(temp.path()), "10"};
    DeleteFaultGuard fault_guard;
    FreeSpaceGuard free_space_guard;

    // Must be taken while no worker runs and after the other owners exist. A test that creates a
    // Backend therefore takes it again, because the Backend holds the host too.
    long idle_host_count = 0;

    StorageWorker() {
        **app.state->tray_storage_item->lock() = tray;
        idle_host_count = host.use_count();
        // Room to spare on the disk, whatever this machine has: only the limit acts here.
        platform::set_free_space_fault([](const fs::path &) {
            // Far above any reserve these tests can ask for: the largest file is 11 GB, which
            // makes a reserve of 22 GB.
            return platform::FreeSpaceAnswer{0, 1000 * GB};
        });
    }

    // Every worker holds its own copy of the host; the count drops back when it ends.
    bool workers_ended(std::chrono::milliseconds deadline = std::chrono::seconds(3)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (host.use_count() > idle_host_count) {
            // The deadline turns a worker that does not end into a failed check instead of a
            // hanging test.
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::size_t count_log(const std::string &line) {
        const auto lines = host->log_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

TEST_F(StorageWorker, RemovesTheOldestAtOnceThenStopsWhileWaiting) {
    make_file(folder / "a.mp4", 4 * GB, 300);
    make_file(folder / "b.mp4", 4 * GB, 200);
    make_file(folder / "c.mp4", 4 * GB, 100);
    // The handle is moved into the state below, which is where stop_storage_manager finds it.
    auto handle = start_storage_manager(settings, app);
    ASSERT_TRUE(handle.ok()) << handle.error();
    **app.state->storage_manager->lock() = std::move(*handle);

    EXPECT_TRUE(host->wait_for_log(
        "Removed 1 old recording chunk(s) (4000000000 bytes) to stay within the storage limit."));
    EXPECT_TRUE(tray->wait_for_text(
        [](const std::string &text) { return text == "Storage: 8.0/10.0 GB (80%)"; }));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"b.mp4", "c.mp4"}));

    // The worker now waits 10 s; a stop ends it well before that.
    stop_storage_manager(*app.state);
    // Stopping also empties the slot, so the state no longer claims to have a manager.
    EXPECT_FALSE((*app.state->storage_manager->lock())->has_value());
    // The default deadline of 3 s is shorter than the worker's 10 s wait, so a worker that slept
    // through the stop would fail here.
    EXPECT_TRUE(workers_ended());
    EXPECT_EQ(host->log_lines().size(), 1U);
}

// A lower limit deletes nothing until it has stood: one replaced while it waits (a limit
// typed digit by digit) never acts, the one that stays acts once its wait is over, and a
// limit that is not lower acts at once.
TEST_F(StorageWorker, ALowerLimitDeletesOnlyOnceItHasStood) {
    make_file(folder / "a.mp4", 4 * GB, 300);
    make_file(folder / "b.mp4", 4 * GB, 200);
    make_file(folder / "c.mp4", 4 * GB, 100);
    // Stops the old worker before starting the next, so two limits do not act on the folder
    // together. The timing is read from app, so it is set before the start. A failed ASSERT leaves
    // just this lambda, and the waits that follow would then fail.
    const auto replace = [&](const char *limit, std::chrono::milliseconds settle) {
        app.storage_timing = StorageTiming{std::chrono::milliseconds(20), settle};
        stop_storage_manager(*app.state);
        auto handle = start_storage_manager({path_to_utf8(temp.path()), limit}, app);
        ASSERT_TRUE(handle.ok()) << handle.error();
        **app.state->storage_manager->lock() = std::move(*handle);
    };
    const auto label_shown = [&](const std::string &label) {
        return tray->wait_for_text([&](const std::string &text) { return text == label; });
    };

    // The first limit of the run stands at once.
    replace("20", std::chrono::hours(1));
    // Waiting for this label makes sure the worker for 20 GB has completed a pass before it is
    // replaced.
    ASSERT_TRUE(label_shown("Storage: 12.0/20.0 GB (60%)"));
    // "2" on the way to "9": replaced long before its wait could end.
    replace("2", std::chrono::hours(1));
    // 9 is lower than the 20 that stood, so it waits 200 ms before it acts. 12 GB then shrink to
    // 8. Had 2 acted, all three files would be gone, as even one of them is 4 GB.
    replace("9", std::chrono::milliseconds(200));
    EXPECT_TRUE(host->wait_for_log(
        "Removed 1 old recording chunk(s) (4000000000 bytes) to stay within the storage limit."));
    ASSERT_TRUE(label_shown("Storage: 8.0/9.0 GB (89%)"));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"b.mp4", "c.mp4"}));
    // Raised again: at once, however long a lower one would wait.
    replace("30", std::chrono::hours(1));
    // 8 of 30 GB is 26.7 %, shown as 27 %. The settle time of an hour shows that a raised limit
    // does not wait.
    EXPECT_TRUE(label_shown("Storage: 8.0/30.0 GB (27%)"));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"b.mp4", "c.mp4"}));
    stop_storage_manager(*app.state);
    EXPECT_TRUE(workers_ended());
}

TEST_F(StorageWorker, ADiscardedHandleEndsTheWorker) {
    fs::create_directories(folder);
    {
        auto handle = start_storage_manager(settings, app);
        ASSERT_TRUE(handle.ok()) << handle.error();
        // Any label will do: it proves that the worker got as far as its first pass before the
        // handle is destroyed at the end of this block.
        ASSERT_TRUE(tray->wait_for_text([](const std::string &) { return true; }));
    }
    EXPECT_TRUE(workers_ended());
    EXPECT_EQ(tray->texts(), std::vector<std::string>{"Storage: 0.0/10.0 GB (0%)"});
}

// Before MediaMTX has written its first segment, the folder is not there: the tray shows an
// empty folder, not a figure that never comes.
TEST_F(StorageWorker, AFolderNotMadeYetShowsNothingRecorded) {
    auto handle = start_storage_manager(settings, app);
    ASSERT_TRUE(handle.ok()) << handle.error();
    **app.state->storage_manager->lock() = std::move(*handle);
    EXPECT_TRUE(tray->wait_for_text(
        [](const std::string &text) { return text == "Storage: 0.0/10.0 GB (0%)"; }));
    // A pass reports on the missing folder without creating it.
    EXPECT_FALSE(fs::exists(folder));
    stop_storage_manager(*app.state);
    EXPECT_TRUE(workers_ended());
    EXPECT_TRUE(host->log_lines().empty());
}

TEST_F(StorageWorker, AFailingDeletionIsLoggedEveryPass) {
    make_file(folder / "a.mp4", 11 * GB, 100);
    platform::set_delete_fault([](const fs::path &) { return 13; });
    const std::string line = "error: Could not remove old recording " +
                             path_to_utf8(folder / "a.mp4") + ": " + platform::os_error_text(13);
    // The third argument shortens the pause between passes to 20 ms, so a second failure comes
    // within the deadline.
    auto handle = start_storage_manager(settings, app, std::chrono::milliseconds(20));
    ASSERT_TRUE(handle.ok()) << handle.error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count_log(line) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Unlike the disk-full warning, a deletion error is repeated while it lasts.
    EXPECT_GE(count_log(line), 2U);
    EXPECT_TRUE(fs::exists(folder / "a.mp4"));
    handle->request_stop();
    EXPECT_TRUE(workers_ended());
}

TEST_F(StorageWorker, AStopDuringAPassEndsTheWorkerAfterThatPass) {
    make_file(folder / "a.mp4", 11 * GB, 100);
    std::mutex mutex;
    std::condition_variable changed;
    bool in_pass = false;
    bool release = false;
    // Holds the worker inside its deletion until release is set, so that the stop arrives in the
    // middle of a pass. It then returns an error, which keeps the file in place and gives the pass
    // one line to log.
    platform::set_delete_fault([&](const fs::path &) {
        std::unique_lock<std::mutex> lock(mutex);
        in_pass = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return 13;
    });
    // Passes would follow each other quickly if the worker went on.
    auto handle = start_storage_manager(settings, app, std::chrono::milliseconds(10));
    ASSERT_TRUE(handle.ok()) << handle.error();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return in_pass; }));
    }
    handle->request_stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Changed under the mutex, so the worker cannot miss it between testing the condition and
        // going to sleep.
        release = true;
    }
    changed.notify_all();
    // The hook refers to local variables of this test, so the worker has to be finished before
    // they go out of scope.
    EXPECT_TRUE(workers_ended());
    // The pass finished: its error line and its label refresh, and nothing after.
    EXPECT_EQ(host->log_lines().size(), 1U);
    // 11 of 10 GB would be 110 %; the percentage shown is capped at 100.
    EXPECT_EQ(tray->texts(), std::vector<std::string>{"Storage: 11.0/10.0 GB (100%)"});
}

TEST_F(StorageWorker, UpdateReplacesTheManagerOnlyWhileMediaMtxRuns) {
    // A short settle, so that the lowered limit below acts soon.
    Backend backend(
        host, {},
        BackendOptions{nullptr, std::nullopt,
                       StorageTiming{std::chrono::seconds(10), std::chrono::milliseconds(100)}});
    // Counted again now that the Backend has its references and before an update starts a worker.
    idle_host_count = host.use_count();
    ProcessState &state = backend.state();
    const auto update = [&](const std::string &limit) {
        return backend.invoke(
            "update_storage_manager",
            json{{"settings",
                  {{"outputDirectory", settings.outputDirectory}, {"retentionGigabytes", limit}}}});
    };
    const auto has_manager = [&] { return (*state.storage_manager->lock())->has_value(); };

    // Without a child the update succeeds with a null result and starts no manager.
    auto idle = update("10");
    ASSERT_TRUE(idle.ok()) << idle.error();
    EXPECT_TRUE(idle->is_null());
    EXPECT_FALSE(has_manager());

    **state.child->lock() = std::make_unique<RunningChild>();
    ASSERT_TRUE(update("10").ok());
    EXPECT_TRUE(has_manager());

    // A refused limit does not leave the previous manager running: the slot is empty afterwards.
    auto rejected = update("0");
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error(), "Recording storage limit must be at least 1 GB");
    EXPECT_FALSE(has_manager());

    // A later valid update starts one; lower than the limit that stood, it passes once it
    // has stood too.
    make_file(folder / "a.mp4", 2 * GB, 100);
    // 1 GB is below the 10 GB that stood, so the 2 GB file goes after the 100 ms settle time.
    ASSERT_TRUE(update("1").ok());
    EXPECT_TRUE(host->wait_for_log(
        "Removed 1 old recording chunk(s) (2000000000 bytes) to stay within the storage limit."));

    // Stopped while the slot can still be locked; once it is poisoned, locking it reports an
    // error.
    stop_storage_manager(state);
    state.storage_manager->poison();
    auto poisoned = update("1");
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error(), "Process state is unavailable");
    // The child slot is consulted as well, and its failure gives the same message as that of the
    // manager slot.
    state.child->poison();
    auto no_child = update("1");
    ASSERT_FALSE(no_child.ok());
    EXPECT_EQ(no_child.error(), "Process state is unavailable");
    EXPECT_TRUE(workers_ended());
}

// The system would read the folder text only up to the NUL, where an over-full folder waits.
TEST_F(StorageWorker, ANulInTheOutputDirectoryStartsNothingAndDeletesNothing) {
    // If the path were cut at the NUL, this file would exceed the 10 GB limit and be deleted, so
    // its survival at the end is the real check.
    make_file(folder / "a.mp4", 11 * GB, 100);
    const std::string refused =
        "Could not resolve output directory: " + test::invalid_argument_text();
    const StorageSettings nul_settings{test::text_with_nul(temp.path()), "10"};

    auto handle = start_storage_manager(nul_settings, app);
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error(), refused);

    Backend backend(host);
    // The Backend has added owners of the host, so the idle count is taken again before the
    // update.
    idle_host_count = host.use_count();
    **backend.state().child->lock() = std::make_unique<RunningChild>();
    auto updated = backend.invoke(
        "update_storage_manager",
        json{{"settings",
              {{"outputDirectory", nul_settings.outputDirectory}, {"retentionGigabytes", "10"}}}});
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error(), refused);
    EXPECT_FALSE((*backend.state().storage_manager->lock())->has_value());

    // Below the settings too, a folder path holding a NUL is never listed or pruned.
    const fs::path nul_folder = path_from_utf8(test::text_with_nul(temp.path())) / "orloms";
    auto listed = collect_recording_files(nul_folder);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), test::invalid_argument_text());
    // The listing reports the invalid path as an error, whereas the pass treats it like a missing
    // folder: success, with nothing deleted.
    auto pass = enforce_storage_limit(nul_folder, GB);
    ASSERT_TRUE(pass.ok()) << pass.error();
    EXPECT_EQ(pass->files_deleted, 0U);

    EXPECT_TRUE(workers_ended());
    EXPECT_TRUE(fs::exists(folder / "a.mp4"));
    EXPECT_TRUE(host->log_lines().empty());
}

} // namespace
} // namespace orlo
