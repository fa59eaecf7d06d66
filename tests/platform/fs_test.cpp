/*
 * Checks creating folders and writing, reading and removing whole files, each within its own
 * temporary folder. Failures must come back as a result, and where the message is examined it has
 * to carry the system's error number.
 */
#include "platform/fs.h"

#include "common/utf8_path.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>

namespace orlo::platform {
namespace {

TEST(Fs, CreatesNestedDirectoriesAndAcceptsExistingOnes) {
    test::TempDir temp;
    const auto nested = temp.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_directory_tree(nested).ok());
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    // Asking for a tree that is already there counts as success, so callers need not check first.
    EXPECT_TRUE(create_directory_tree(nested).ok());
}

TEST(Fs, CreatingADirectoryWhereAFileStandsFails) {
    test::TempDir temp;
    ASSERT_TRUE(write_private_file(temp.path() / "file", "x").ok());
    // The parent in this path is a regular file, so no folder can be made below it.
    auto status = create_directory_tree(temp.path() / "file" / "sub");
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find("(os error "), std::string::npos) << status.error();
}

TEST(Fs, WritesReplacesAndReadsBackNonAsciiNames) {
    test::TempDir temp;
    const auto file = temp.path() / path_from_utf8("R\xC3\xA9"
                                                   "cords \xE6\x97\xA5.yml");
    ASSERT_TRUE(write_private_file(file, "first version, longer").ok());
    // The second text is shorter on purpose: 6 bytes over 21. Without truncation the file would
    // read "secondversion, longer".
    ASSERT_TRUE(write_private_file(file, "second").ok());
    auto contents = read_file(file);
    ASSERT_TRUE(contents.ok()) << contents.error();
    EXPECT_EQ(*contents, "second");
    ASSERT_TRUE(remove_file(file).ok());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Fs, MissingFilesReportTheOsError) {
    test::TempDir temp;
    auto read = read_file(temp.path() / "missing");
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find("(os error 2)"), std::string::npos) << read.error();
    auto removed = remove_file(temp.path() / "missing");
    ASSERT_FALSE(removed.ok());
    EXPECT_NE(removed.error().find("(os error 2)"), std::string::npos) << removed.error();
    // Writing does not create the missing parent folder, so the caller has to make it beforehand.
    auto written = write_private_file(temp.path() / "no-such-dir" / "f", "x");
    ASSERT_FALSE(written.ok());
}

} // namespace
} // namespace orlo::platform
