/*
 * Checks that refused file operations report the right error and leave the disk alone, for paths
 * with an embedded NUL and for an injected directory creation fault. Each test works in its own
 * temporary directory, compares the returned text, then inspects the disk, mostly through
 * std::filesystem, so an operation that reports an error but acted anyway is still noticed. The
 * injected fault stays active until it is cleared.
 */
#include "platform/file_tree.h"
#include "platform/fs.h"
#include "platform/input_file.h"
#include "platform/paths.h"

#include "support/nul_path.h"
#include "support/temp_dir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace orlo::platform {
namespace {

namespace fs = std::filesystem;

// Turns results of different value types into one string type, so that all operations fit in one
// table. A wrong success shows up as "(success)" in the mismatch.
template <typename T> std::string error_of(const Result<T> &result) {
    return result ? std::string("(success)") : result.error();
}

// The system would read each of these paths only up to the NUL: as the existing folder, or
// as a file inside it. Every operation must refuse them and leave the folder as it was.
TEST(NulInPath, EveryOperationRefusesItAndTouchesNothing) {
    test::TempDir temp;
    const fs::path folder = temp.path() / "kept";
    fs::create_directories(folder);
    std::ofstream(folder / "file") << "kept";
    const fs::path nul_folder = path_from_utf8(test::text_with_nul(folder));
    const fs::path nul_file = path_from_utf8(test::text_with_nul(folder / "file"));
    const fs::path nul_new = path_from_utf8(test::text_with_nul(temp.path() / "new"));

    // The existing file or folder goes to the operations that read or remove, the new name to
    // those that create, so one that stopped at the NUL would succeed and be noticed.
    const std::pair<const char *, std::function<std::string()>> operations[] = {
        {"create_directory_tree", [&] { return error_of(create_directory_tree(nul_new)); }},
        {"write_private_file", [&] { return error_of(write_private_file(nul_new, "x")); }},
        {"read_file", [&] { return error_of(read_file(nul_file)); }},
        {"remove_file", [&] { return error_of(remove_file(nul_file)); }},
        {"list_tree", [&] { return error_of(list_tree(nul_folder)); }},
        {"delete_file", [&] { return error_of(delete_file(nul_file)); }},
        {"InputFile::open", [&] { return error_of(InputFile::open(nul_file)); }},
        {"check_path", [&] { return error_of(check_path(nul_folder)); }},
    };
    for (const auto &[name, operation] : operations) {
        EXPECT_EQ(operation(), test::invalid_argument_text()) << name;
    }
    // path_exists has no error to return, so its refusal is a plain false, although the folder
    // named before the NUL exists.
    EXPECT_FALSE(path_exists(nul_folder));
    EXPECT_TRUE(path_exists(folder));
    EXPECT_TRUE(check_path(folder).ok());

    EXPECT_FALSE(fs::exists(temp.path() / "new"));
    std::ifstream kept(folder / "file");
    std::string contents;
    kept >> contents;
    EXPECT_EQ(contents, "kept");
}

TEST(CreateDirectoryFault, RefusesWithItsCodeAndCreatesNothing) {
    test::TempDir temp;
    const fs::path refused = temp.path() / "refused" / "below";
    // A non-zero return is the error code to fail with; 0 lets the creation go ahead.
    set_create_directory_fault([&](const fs::path &path) { return path == refused ? 13 : 0; });
    const Status failed = create_directory_tree(refused);
    const Status made = create_directory_tree(temp.path() / "allowed");
    // Cleared before the first ASSERT: a failed one returns at once and would leave a hook that
    // refers to the dead local path.
    set_create_directory_fault(nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), os_error_text(13));
    // The fault matches only "below", yet its parent must not appear either: a refused tree is not
    // left half made.
    EXPECT_FALSE(fs::exists(temp.path() / "refused"));
    EXPECT_TRUE(made.ok()) << made.error();
    EXPECT_TRUE(fs::is_directory(temp.path() / "allowed"));
}

} // namespace
} // namespace orlo::platform
