/*
 * Exercises directory listing, deletion and positioned reading on real files in a temporary
 * folder. A listing is compared with the standard library's own walk, and its timestamps with
 * those of an opened file, since the two must agree on the same file. Failures are recognised by
 * the system error number within the message. Deletion is also tried with a fault put in its way
 * and on a file that is still open.
 */
#include "platform/file_tree.h"
#include "platform/input_file.h"

#include "common/utf8_path.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

namespace orlo::platform {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Creates a link the way the system under test can; false when it cannot make one (Wine
// accepts the call and creates nothing).
bool make_directory_link(const fs::path &target, const fs::path &link) {
    std::error_code error;
    fs::create_directory_symlink(target, link, error);
    // Asks about the link itself without following it, so the answer depends on the link having
    // been made and not on its target.
    return !error && fs::exists(fs::symlink_status(link));
}

std::vector<fs::path> paths_of(const std::vector<TreeEntry> &entries) {
    std::vector<fs::path> paths;
    for (const auto &entry : entries) {
        paths.push_back(entry.path);
    }
    return paths;
}

// Folders themselves are not listed, so the empty one leaves no trace and four entries remain.
TEST(FileTree, ListsFilesDepthFirstWithTheirSizesAndTimes) {
    test::TempDir temp;
    const auto root = temp.path();
    fs::create_directories(root / "2026" / "deep");
    write_bytes(root / "a.mp4", "12345");
    write_bytes(root / "2026" / "b.mp4", "1");
    write_bytes(root / "2026" / "deep" / path_from_utf8("\xE6\x97\xA5.mp4"), "");
    write_bytes(root / "z.txt", "abc");
    fs::create_directory(root / "empty");
    // Larger than 32 bits can hold: a size cut to 32 bits would read 705,032,704 instead of
    // 5,000,000,000.
    fs::resize_file(root / "z.txt", 5'000'000'000ULL); // sparse
    // Set far enough back that the order of the two times checked below cannot depend on how
    // finely the file system keeps them.
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(30);
    fs::last_write_time(root / "a.mp4", stamp);

    auto listed = list_tree(root);
    ASSERT_TRUE(listed.ok()) << listed.error();

    // The enumeration order is the system's; the reference walk sees the same order.
    std::vector<fs::path> expected;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            expected.push_back(entry.path());
        }
    }
    EXPECT_EQ(paths_of(*listed), expected);
    ASSERT_EQ(listed->size(), 4U);

    for (const auto &entry : *listed) {
        EXPECT_EQ(entry.kind, EntryKind::file) << entry.path;
        EXPECT_EQ(entry.size, fs::file_size(entry.path)) << entry.path;
    }
    // Dereferences without a check, so it may be asked only for paths in the listing. The size
    // assertion above stops the test if files are missing.
    const auto find = [&](const fs::path &path) {
        return *std::find_if(listed->begin(), listed->end(),
                             [&](const TreeEntry &entry) { return entry.path == path; });
    };
    EXPECT_EQ(find(root / "z.txt").size, 5'000'000'000ULL);
    EXPECT_LT(find(root / "a.mp4").modified, find(root / "z.txt").modified);

    // The listing's time and the open file's agree, so either can key the same file.
    auto opened = InputFile::open(root / "a.mp4");
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto file_stamp = opened->stamp();
    ASSERT_TRUE(file_stamp.ok()) << file_stamp.error();
    EXPECT_EQ(file_stamp->modified, find(root / "a.mp4").modified);
    EXPECT_EQ(file_stamp->length, 5U);
}

// The file behind the linked folder, x.mp4, must not show up in the result, while both links
// appear under their own names.
TEST(FileTree, LinksAreListedAsLinksAndNeverDescended) {
    test::TempDir temp;
    fs::create_directories(temp.path() / "elsewhere");
    write_bytes(temp.path() / "elsewhere" / "x.mp4", "xxxx");
    fs::create_directories(temp.path() / "rec");
    write_bytes(temp.path() / "rec" / "own.mp4", "o");
    if (!make_directory_link(temp.path() / "elsewhere", temp.path() / "rec" / "linked")) {
        GTEST_SKIP() << "this system cannot create links";
    }
    fs::create_symlink(temp.path() / "elsewhere" / "x.mp4", temp.path() / "rec" / "file-link");

    auto listed = list_tree(temp.path() / "rec");
    ASSERT_TRUE(listed.ok()) << listed.error();
    std::vector<std::pair<std::string, EntryKind>> seen;
    for (const auto &entry : *listed) {
        seen.emplace_back(entry.path.filename().string(), entry.kind);
    }
    // Sorted because the order of enumeration is left to the system.
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::string, EntryKind>> expected = {
        {"file-link", EntryKind::link}, {"linked", EntryKind::link}, {"own.mp4", EntryKind::file}};
    EXPECT_EQ(seen, expected);
}

TEST(FileTree, MissingRootFailsWithTheOsError) {
    test::TempDir temp;
    auto listed = list_tree(temp.path() / "missing");
    ASSERT_FALSE(listed.ok());
    EXPECT_NE(listed.error().find("(os error "), std::string::npos) << listed.error();
    EXPECT_FALSE(path_exists(temp.path() / "missing"));
    EXPECT_TRUE(path_exists(temp.path()));
}

// Two conditions must both hold: the attributes carry the reparse flag 0x400, and the tag has bit
// 0x20000000. Tag 0xA0000003 has that bit and 0x80000017 has not, so the placeholder counts as an
// ordinary file although it is a reparse point.
TEST(FileTree, NameSurrogateRule) {
    struct Case {
        std::uint32_t attributes;
        std::uint32_t tag;
        bool link;
    };
    const Case cases[] = {
        {0x10, 0, false},           // plain folder
        {0x410, 0xA0000003, true},  // junction (mount point)
        {0x410, 0xA000000C, true},  // symbolic link to a folder
        {0x420, 0xA000000C, true},  // symbolic link to a file
        {0x420, 0x80000017, false}, // cloud placeholder: not a name surrogate
        {0x20, 0xA000000C, false},  // tag without the reparse attribute
        {0x410, 0x20000000, true},  // the bit alone decides
    };
    for (const auto &c : cases) {
        EXPECT_EQ(is_name_surrogate(c.attributes, c.tag), c.link)
            << std::hex << c.attributes << " " << c.tag;
    }
}

TEST(FileTree, DeletesReadOnlyFilesAndReportsMissingOnes) {
    test::TempDir temp;
    const auto file = temp.path() / "locked.mp4";
    write_bytes(file, "data");
    // Windows refuses to delete a file marked read-only, so there the deletion has to deal with
    // the mark first. On POSIX systems the folder's permissions decide.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(delete_file(file).ok());
    EXPECT_FALSE(fs::exists(file));
    auto again = delete_file(file);
    ASSERT_FALSE(again.ok());
    // Number 2 means a missing file both as a POSIX errno and as a Windows error code, so one
    // check serves both.
    EXPECT_NE(again.error().find("(os error 2)"), std::string::npos) << again.error();
}

TEST(FileTree, InjectedDeleteFaultKeepsTheFile) {
    test::TempDir temp;
    const auto kept = temp.path() / "kept.mp4";
    const auto gone = temp.path() / "gone.mp4";
    write_bytes(kept, "k");
    write_bytes(gone, "g");
    // The hook is asked about the path to be deleted: 0 lets the deletion go ahead, and another
    // number makes it fail with that system error, leaving the file in place.
    set_delete_fault([&](const fs::path &path) { return path == kept ? 13 : 0; });
    auto refused = delete_file(kept);
    auto allowed = delete_file(gone);
    // Cleared before the first assertion, because a fatal failure would leave the test with the
    // hook still installed and its reference to `kept` dangling.
    set_delete_fault(nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("(os error 13)"), std::string::npos) << refused.error();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(allowed.ok());
    EXPECT_FALSE(fs::exists(gone));
    // Succeeds on the file refused before, which shows that the refusal came from the hook alone.
    EXPECT_TRUE(delete_file(kept).ok());
}

TEST(InputFile, ReadsAtOffsetsAndStopsAtTheEnd) {
    test::TempDir temp;
    const auto file = temp.path() / "f.bin";
    write_bytes(file, "0123456789");
    auto opened = InputFile::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    char buffer[8] = {};
    // Eight bytes are asked for but only four lie between offset 6 and the end at 10, so a short
    // read is a success that reports its count.
    auto got = opened->read_at(6, buffer, sizeof buffer);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(std::string(buffer, *got), "6789");
    // A read starting exactly at the end gives zero bytes and no error, which is how a caller
    // recognises the end.
    got = opened->read_at(10, buffer, sizeof buffer);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 0U);

    auto missing = InputFile::open(temp.path() / "missing.mp4");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(InputFile, OpenFileDoesNotStopOthersFromDeletingIt) {
    test::TempDir temp;
    const auto file = temp.path() / "segment.mp4";
    write_bytes(file, "abc");
    auto opened = InputFile::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // On Windows this works only if the file was opened with delete sharing. The open file must
    // stay readable afterwards.
    EXPECT_TRUE(delete_file(file).ok());
    // Moving hands over the open file, so the read below shows that the contents outlive both the
    // name and the move.
    InputFile moved = std::move(*opened);
    char buffer[3] = {};
    auto got = moved.read_at(0, buffer, 3);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(std::string(buffer, *got), "abc");
}

} // namespace
} // namespace orlo::platform
