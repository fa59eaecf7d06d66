#include "platform/fs.h"

#include "common/utf8_path.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace orlo::platform {
namespace {

namespace fs = std::filesystem;

// Lists a directory through the W functions, so the names are the ones on disk.
std::vector<std::wstring> names_in(const fs::path &dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((dir / L"*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(name);
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
}

TEST(Win32Fs, NonAsciiDirectoriesAndFilesKeepTheirNames) {
    test::TempDir temp;
    const fs::path dir = temp.path() /
                         path_from_utf8("R\xC3\xA9"
                                        "cords \xE6\x97\xA5") /
                         path_from_utf8("\xF0\x9F\x8E\xA5");
    ASSERT_TRUE(create_directory_tree(dir).ok());
    EXPECT_EQ(names_in(temp.path()), std::vector<std::wstring>{L"R\u00e9cords \u65e5"});
    EXPECT_EQ(names_in(dir.parent_path()), std::vector<std::wstring>{L"\U0001F3A5"});

    const fs::path file = dir / path_from_utf8("\xC3\xBC.yml");
    ASSERT_TRUE(write_private_file(file, "a: 1\n").ok());
    EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"\u00fc.yml"});
    auto contents = read_file(file);
    ASSERT_TRUE(contents.ok()) << contents.error();
    EXPECT_EQ(*contents, "a: 1\n"); // bytes as given: no text-mode line endings
}

TEST(Win32Fs, DirectoryCreationErrorsCarryTheWin32Code) {
    test::TempDir temp;
    ASSERT_TRUE(write_private_file(temp.path() / "file", "x").ok());
    // A file where a directory should be: the system's "already exists".
    auto over_file = create_directory_tree(temp.path() / "file");
    ASSERT_FALSE(over_file.ok());
    EXPECT_NE(over_file.error().find("(os error 183)"), std::string::npos) << over_file.error();
    // Trailing separators and repeated creation are both fine.
    EXPECT_TRUE(create_directory_tree(temp.path() / "a" / "b" / "").ok());
    EXPECT_TRUE(create_directory_tree(temp.path() / "a" / "b").ok());
    // A volume that does not exist ends the climb with the system's error, not a loop.
    auto no_volume = create_directory_tree(fs::path(L"\\\\?\\Volume{00000000-0000-0000-0000-"
                                                    L"000000000000}\\x\\y"));
    ASSERT_FALSE(no_volume.ok());
    EXPECT_NE(no_volume.error().find("(os error "), std::string::npos) << no_volume.error();
}

TEST(Win32Fs, AFileHeldOpenIsReportedNotOverwritten) {
    // The configuration file is written with no sharing: a reader holding it open makes the
    // write fail with a sharing violation rather than write under its feet.
    test::TempDir temp;
    const fs::path file = temp.path() / "held.yml";
    ASSERT_TRUE(write_private_file(file, "old").ok());
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto written = write_private_file(file, "new");
    CloseHandle(held);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().find("(os error 32)"), std::string::npos) << written.error();
    EXPECT_EQ(*read_file(file), "old");
}

} // namespace
} // namespace orlo::platform
