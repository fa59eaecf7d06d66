#include "platform/disk_space.h"

#include "support/nul_path.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>

namespace orlo::platform {
namespace {

namespace fs = std::filesystem;

// Other programs write to the shared disk meanwhile, so figures read at different moments
// agree only within a margin.
constexpr std::uint64_t shared_disk_margin = 256ULL << 20;

void expect_near(std::uint64_t actual, std::uint64_t expected, const char *what) {
    const std::uint64_t gap = actual > expected ? actual - expected : expected - actual;
    EXPECT_LE(gap, shared_disk_margin) << what << ": " << actual << " against " << expected;
}

TEST(DiskSpace, APathNotYetMadeIsMeasuredAtItsNearestExistingAncestor) {
    test::TempDir temp;
    std::ofstream(temp.path() / "file.bin") << "x";
    auto here = free_disk_bytes(temp.path());
    ASSERT_TRUE(here.ok()) << here.error();
    EXPECT_GT(*here, 0U);

    // The library's own reading of the same disk, made another way: same units, same figure.
    expect_near(*here, fs::space(temp.path()).available, "library");
    const std::pair<const char *, fs::path> cases[] = {
        {"missing folders", temp.path() / "not" / "made" / "yet"},
        {"a file", temp.path() / "file.bin"},
        {"below a file", temp.path() / "file.bin" / "below"},
        {"trailing separator", temp.path() / "missing" / ""},
    };
    for (const auto &[what, path] : cases) {
        auto measured = free_disk_bytes(path);
        ASSERT_TRUE(measured.ok()) << what << ": " << measured.error();
        expect_near(*measured, *here, what);
    }

    // A relative path is taken against the working directory.
    auto relative = free_disk_bytes("no-such-folder-here");
    ASSERT_TRUE(relative.ok()) << relative.error();
    expect_near(*relative, fs::space(fs::current_path()).available, "relative");
}

TEST(DiskSpace, APathHoldingNulIsRefused) {
    test::TempDir temp;
    auto measured = free_disk_bytes(path_from_utf8(test::text_with_nul(temp.path())));
    ASSERT_FALSE(measured.ok());
    EXPECT_EQ(measured.error(), test::invalid_argument_text());
}

// A disk of a known size: every byte written is a byte less, and a folder not made yet
// reports the same disk, not the one its parent folder lies on.
TEST(DiskSpace, CountsExactlyOnASmallDisk) {
    constexpr std::uint64_t block = 65536;
    auto disk = test::SmallDisk::mount(64 * block);
    if (!disk) {
        ASSERT_FALSE(test::small_disk_required()) << "no small disk: " << disk.error();
        GTEST_SKIP() << "no small disk: " << disk.error();
    }
    const fs::path root = (*disk)->path();
    auto empty = free_disk_bytes(root);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(*empty, 64 * block);

    test::write_filled_file(root / "taken.bin", 10 * block);
    fs::create_directory(root / "sub");
    for (const fs::path &path :
         {root, root / "taken.bin", root / "sub", root / "sub" / "a" / "b"}) {
        auto measured = free_disk_bytes(path);
        ASSERT_TRUE(measured.ok()) << path << ": " << measured.error();
        EXPECT_EQ(*measured, 54 * block) << path;
    }
    fs::remove(root / "taken.bin");
    EXPECT_EQ(*free_disk_bytes(root / "sub" / "new"), 64 * block);
}

} // namespace
} // namespace orlo::platform
