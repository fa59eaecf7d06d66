/*
 * Checks the Windows side of the environment functions and the UTF-8 to UTF-16 conversions against
 * direct calls to the wide system API. Values are set through the test helpers, read back through
 * the platform functions, and in places also read from the system, so that two matching conversion
 * mistakes cannot cancel out.
 */
#include "platform/env.h"

#include "common/utf8_path.h"
#include "platform/win32_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <optional>
#include <windows.h>

namespace orlo::platform {
namespace {

namespace fs = std::filesystem;

TEST(Win32Env, HomeIsUserProfileElseDriveAndPath) {
    // The three inputs use nullopt for a variable that is not set, which differs from an empty
    // one. A nullopt `home` means no home folder can be found, as when only one of drive and path
    // is there.
    struct Case {
        std::optional<std::string> profile;
        std::optional<std::string> drive;
        std::optional<std::string> path;
        std::optional<std::wstring> home;
    };
    const Case cases[] = {
        {"C:\\Users\\me", "D:", "\\Other", L"C:\\Users\\me"},
        // An empty USERPROFILE is still set, and still wins.
        {"", "D:", "\\Other", L""},
        {std::nullopt, "C:", "\\Users\\me", L"C:\\Users\\me"},
        {std::nullopt, "\\\\server\\share", "\\me", L"\\\\server\\share\\me"},
        {std::nullopt, "C:", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, "\\Users\\me", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        test::ScopedEnv env;
        test::set_process_env("USERPROFILE", c.profile);
        test::set_process_env("HOMEDRIVE", c.drive);
        test::set_process_env("HOMEPATH", c.path);
        env.unset("HOME"); // never consulted on Windows
        const auto home = home_directory();
        const std::string label = c.profile.value_or("(unset)") + " | " +
                                  c.drive.value_or("(unset)") + " | " + c.path.value_or("(unset)");
        // Presence is compared first, and fatally, so the expected value is dereferenced below
        // only when it exists.
        ASSERT_EQ(home.has_value(), c.home.has_value()) << label;
        if (home) {
            EXPECT_EQ(home->native(), *c.home) << label;
        }
    }
}

TEST(Win32Env, VariablesTravelAsUnicode) {
    test::ScopedEnv env;
    const std::string value = "R\xC3\xA9"
                              "cords \xE6\x97\xA5\xF0\x9F\x8E\xA5";
    env.set("ORLO_TEST_UNICODE", value);
    EXPECT_EQ(get_env("ORLO_TEST_UNICODE"), value);
    // The setter went through the W function too: the system holds the real characters.
    wchar_t buffer[64] = {};
    ASSERT_GT(GetEnvironmentVariableW(L"ORLO_TEST_UNICODE", buffer, 64), 0U);
    EXPECT_EQ(std::wstring(buffer), L"R\u00e9cords \u65e5\U0001F3A5");

    env.set("ORLO_TEST_EMPTY", "");
    EXPECT_EQ(get_env("ORLO_TEST_EMPTY"), std::string());
    // An empty variable and a missing one must stay distinct: the first reads as an empty string,
    // the second as nullopt.
    env.unset("ORLO_TEST_EMPTY");
    EXPECT_EQ(get_env("ORLO_TEST_EMPTY"), std::nullopt);

    // Longer than the first buffer the reader tries.
    const std::string long_value(5000, 'x');
    env.set("ORLO_TEST_LONG", long_value);
    EXPECT_EQ(get_env("ORLO_TEST_LONG"), long_value);
}

TEST(Win32Env, CurrentDirectoryKeepsNonAsciiNames) {
    test::TempDir temp;
    const fs::path dir = temp.path() / path_from_utf8("\xC3\xA9t\xC3\xA9 \xE5\xBD\x95\xE5\x83\x8F");
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    const fs::path old = fs::current_path();
    ASSERT_TRUE(SetCurrentDirectoryW(dir.c_str()));
    auto cwd = current_directory();
    // The working directory belongs to the whole process, so it is put back before the assertions,
    // which may leave the test early.
    SetCurrentDirectoryW(old.c_str());
    ASSERT_TRUE(cwd.ok()) << cwd.error();
    EXPECT_EQ(cwd->filename(), dir.filename()) << path_to_utf8(*cwd);
    EXPECT_TRUE(fs::equivalent(*cwd, dir));
}

TEST(Win32Env, TemporaryDirectoryIsTheSystemsOne) {
    wchar_t buffer[MAX_PATH + 1] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, buffer), 0U);
    auto temp = temp_directory();
    ASSERT_TRUE(temp.ok()) << temp.error();
    // GetTempPathW ends its path with a backslash, and this exact comparison expects it to be
    // kept.
    EXPECT_EQ(temp->native(), std::wstring(buffer));
    EXPECT_EQ(process_id(), GetCurrentProcessId());
}

TEST(Win32Text, ConversionsRoundTripEveryPlane) {
    // Characters of one, two, three and four bytes: 1 + 2 + 3 + 4 + 1 makes 11 bytes. In UTF-16
    // the four-byte one takes a surrogate pair, so the same five characters fill six units.
    const std::string utf8 = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xA5z";
    const std::wstring wide = L"a\u00e9\u65e5\U0001F3A5z";
    EXPECT_EQ(win32::wide_from_utf8(utf8), wide);
    EXPECT_EQ(win32::utf8_from_wide(wide), utf8);
    EXPECT_EQ(win32::wide_from_utf8(""), L"");
    EXPECT_EQ(win32::utf8_from_wide(L""), "");
    // Broken input is replaced, not dropped or cut short.
    EXPECT_EQ(win32::wide_from_utf8("a\xFFz"), L"a\uFFFDz");
    // A high surrogate with no partner has no UTF-8 form, so it becomes U+FFFD, the three bytes EF
    // BF BD, and the letters around it survive.
    EXPECT_EQ(win32::utf8_from_wide(std::wstring{L'a', wchar_t(0xD800), L'z'}), "a\xEF\xBF\xBDz");
}

} // namespace
} // namespace orlo::platform
