/*
 * Checks how resolve_output_directory turns the configured text into a path, comparing native
 * strings so that the spelling of separators counts too. The fixture moves the process into a
 * temporary folder and sets four environment variables to distinct values, so a result tells which
 * source it came from. The tests then unset or change those variables before resolving again.
 */
#include "core/settings.h"

#include "common/utf8_path.h"
#include "platform/env.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace orlo {
namespace {

namespace fs = std::filesystem;

// The Windows rules of the recordings directory: "~" from USERPROFILE or HOMEDRIVE+HOMEPATH,
// drive, UNC and "\\?\" paths absolute. Each test runs in a fresh working directory.
class Win32OutputDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_old_cwd = fs::current_path();
        const fs::path work = m_dir.path() / "work";
        fs::create_directories(work);
        fs::current_path(work);
        // The system's own spelling of it (it may shorten names), as resolution will see it.
        m_cwd = *platform::current_directory();
        m_env.set("USERPROFILE", "C:\\Users\\me");
        m_env.set("HOMEDRIVE", "H:");
        m_env.set("HOMEPATH", "\\Home\\other");
        // No expected result contains this path, so reading HOME would show up as a mismatch.
        m_env.set("HOME", "C:\\never\\this");
    }
    // Runs before the members are destroyed; Windows cannot remove a folder that is still the
    // current directory of a process.
    void TearDown() override { fs::current_path(m_old_cwd); }

    // Returns the native string because comparing fs::path objects on Windows treats "/" and "\"
    // as equal.
    std::wstring resolved(std::string_view text) {
        auto path = resolve_output_directory(text);
        EXPECT_TRUE(path.ok()) << "'" << text << "': " << path.error();
        return path ? path->native() : std::wstring();
    }

    test::TempDir m_dir;
    test::ScopedEnv m_env;
    fs::path m_cwd;
    fs::path m_old_cwd;
};

TEST_F(Win32OutputDirectoryTest, ResolvesHomeFormsRelativeAndAbsoluteTexts) {
    const std::wstring cwd = m_cwd.native();
    // Separators right after "~" collapse into one backslash and the rest is kept as typed:
    // "~/Videos/x" gives "C:\Users\me\Videos/x". A rooted "\Rec" takes the first two characters of
    // the working directory, its drive.
    const std::pair<const char *, std::wstring> cases[] = {
        {"~", L"C:\\Users\\me"},
        {"~/", L"C:\\Users\\me"},
        {"~\\", L"C:\\Users\\me"},
        {"~\\/\\Videos", L"C:\\Users\\me\\Videos"},
        {"~/Videos/x", L"C:\\Users\\me\\Videos/x"},
        {"~\\Videos\\x\\", L"C:\\Users\\me\\Videos\\x\\"},
        {"~user\\x", cwd + L"\\~user\\x"},
        {"Rec", cwd + L"\\Rec"},
        {".\\a\\..\\b", cwd + L"\\.\\a\\..\\b"},
        {"", cwd},
        {"D:\\Rec", L"D:\\Rec"},
        {"d:/Rec/../x", L"d:/Rec/../x"},
        {"\\\\server\\share\\Rec", L"\\\\server\\share\\Rec"},
        {"\\\\server\\share\\", L"\\\\server\\share\\"},
        {"//server/share/Rec", L"//server/share/Rec"},
        {"\\\\?\\C:\\Rec", L"\\\\?\\C:\\Rec"},
        {"\\\\?\\UNC\\server\\share\\Rec", L"\\\\?\\UNC\\server\\share\\Rec"},
        {"\\Rec", cwd.substr(0, 2) + L"\\Rec"},
        {"R\xc3\xa9\xe5\xbd\x95", cwd + L"\\R\u00e9\u5f55"},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(resolved(text), expected) << "text '" << text << "'";
    }
}

TEST_F(Win32OutputDirectoryTest, HomeFallsBackToDriveAndPathThenFails) {
    m_env.unset("USERPROFILE");
    EXPECT_EQ(resolved("~/Rec"), L"H:\\Home\\other\\Rec");
    // HOMEDRIVE is still set, but half of the pair is not enough.
    m_env.unset("HOMEPATH");
    EXPECT_EQ(resolve_output_directory("~/Rec").error(), "Could not determine the home directory");
    // Texts that are not home forms never need it.
    EXPECT_EQ(resolved("D:\\Rec"), L"D:\\Rec");
    EXPECT_EQ(resolved("~Rec"), m_cwd.native() + L"\\~Rec");
}

TEST_F(Win32OutputDirectoryTest, AnEmptyOrRelativeProfileIsJoinedOntoTheWorkingDirectory) {
    // Set but empty still counts as the profile: the H: pair is not used, although it is
    // available.
    m_env.set("USERPROFILE", "");
    EXPECT_EQ(resolved("~"), m_cwd.native());
    EXPECT_EQ(resolved("~\\Rec"), m_cwd.native() + L"\\Rec");
    m_env.set("USERPROFILE", "me");
    EXPECT_EQ(resolved("~/Rec"), m_cwd.native() + L"\\me\\Rec");
}

} // namespace
} // namespace orlo
