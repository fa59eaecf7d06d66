/*
 * Checks the autostart entry against both its own reader and the raw text the system would read,
 * so a fault shared by writer and reader still shows. The fixture saves whatever entry exists,
 * clears it, and puts it back afterwards, so a test starts with no entry. Expected paths and
 * stored text differ per platform, while the first two tests run unchanged on both. The later
 * tests cover the desktop entry's folder, the launcher link and hand-edited files, and are built
 * only outside Windows.
 */
#include "platform/autostart.h"
#include "platform/fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>

#ifdef _WIN32
#include "platform/win32_text.h"

#include <windows.h>
#endif

namespace orlo {
namespace {

// The user's own entry, if any, is put back after each test.
class Autostart : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef _WIN32
        // Must come before the first read: it moves the entry into the temporary folder, so the
        // desktop entry of the person running the tests is not touched.
        env.set("XDG_CONFIG_HOME", (temp.path() / "config").string());
#endif
        // The result has two layers: an error means the entry could not be read, while a success
        // holding nullopt means there is none.
        auto existing = platform::read_autostart_entry();
        ASSERT_TRUE(existing.ok()) << existing.error();
        saved = *existing;
        ASSERT_TRUE(platform::remove_autostart_entry().ok());
    }
    // The state is written back through the same functions the tests exercise, so a test that
    // changes the configuration folder has to restore it before it ends.
    void TearDown() override {
        if (saved) {
            EXPECT_TRUE(platform::write_autostart_entry(*saved).ok());
        } else {
            EXPECT_TRUE(platform::remove_autostart_entry().ok());
        }
    }

    // What the system reads to start the panel: the desktop entry's text, or the Run value.
    static std::string stored_command() {
#ifdef _WIN32
        wchar_t data[1024] = {};
        // The size is in bytes, not characters: 1024 wide characters of two bytes give 2048.
        // RRF_RT_REG_SZ makes the call fail for a value of another type, which then reads as no
        // command.
        DWORD size = sizeof data;
        if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                         L"orlo-media-server", RRF_RT_REG_SZ, nullptr, data,
                         &size) != ERROR_SUCCESS) {
            return {};
        }
        return platform::win32::utf8_from_wide(data);
#else
        // The variable is read at the time of the call and must be set, because a path cannot be
        // built from the null pointer that getenv returns otherwise.
        auto text = platform::read_file(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) /
                                        "autostart" / "orlo-media-server.desktop");
        // A file that cannot be read becomes an empty string, which is how the removal check sees
        // that the entry is gone.
        return text ? *text : std::string();
#endif
    }

    test::TempDir temp;
    test::ScopedEnv env;
    std::optional<std::filesystem::path> saved;
};

#ifdef _WIN32
// The spaces in this path are why the stored command needs its quotes: without them the program's
// name could end at the first space.
const std::filesystem::path program = L"C:\\Program Files\\Orlo Media\\orlo-media-server.exe";
const std::filesystem::path moved = L"D:\\Apps\\orlo\\orlo-media-server.exe";
const std::string stored_text =
    "\"C:\\Program Files\\Orlo Media\\orlo-media-server.exe\" --autostart";
#else
// Every character the entry's quoting has to carry.
const std::filesystem::path program = "/opt/My Apps/o\"r`l$o \\50%/orlo-media-server";
const std::filesystem::path moved = "/usr/local/bin/orlo-media-server";
// Two layers of escaping are stacked in Exec. Quoting first puts a backslash before a quote,
// backtick, dollar or backslash, then the file's string escaping doubles each backslash. So a
// quote in the path ends up as two backslashes and a quote, and the single backslash before 50
// becomes four. The percent sign is doubled instead, since a single one would start a field code.
const std::string stored_text = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=orlo-media-server\n"
                                "Comment=Run the media server control panel in the tray\n"
                                "Icon=orlo-media-server\n"
                                "Exec=\"/opt/My Apps/o\\\\\"r\\\\`l\\\\$o \\\\\\\\50%%/"
                                "orlo-media-server\" --autostart\n"
                                "Terminal=false\n";
#endif

TEST_F(Autostart, WritesReadsAndRemovesTheEntry) {
    EXPECT_EQ(*platform::read_autostart_entry(), std::nullopt);
    ASSERT_TRUE(platform::write_autostart_entry(program).ok());
    EXPECT_EQ(stored_command(), stored_text);
    // Reading undoes the quoting and drops the --autostart argument, so the bare path comes back.
    EXPECT_EQ(*platform::read_autostart_entry(), program);

    // Written again for another path, the one entry names that path.
    ASSERT_TRUE(platform::write_autostart_entry(moved).ok());
    EXPECT_EQ(*platform::read_autostart_entry(), moved);

    ASSERT_TRUE(platform::remove_autostart_entry().ok());
    EXPECT_EQ(*platform::read_autostart_entry(), std::nullopt);
    EXPECT_EQ(stored_command(), "");
    EXPECT_TRUE(platform::remove_autostart_entry().ok()) << "removing no entry is no failure";
}

TEST_F(Autostart, ALaunchRewritesOnlyAnEntryNamingAnotherPath) {
    // The entry present before the launch, and whether refreshing it for `program` should report a
    // rewrite. With `moved` stored, the refresh returns true and the entry then names `program`.
    struct Case {
        const char *name;
        std::optional<std::filesystem::path> before;
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"no entry stays none", std::nullopt, false},
        {"the same path is left alone", program, false},
        {"a moved program is followed", moved, true},
    };
    for (const Case &c : cases) {
        // Clears what the previous case left, so that a case without an entry really begins with
        // none.
        ASSERT_TRUE(platform::remove_autostart_entry().ok());
        if (c.before) {
            ASSERT_TRUE(platform::write_autostart_entry(*c.before).ok());
        }
        auto refreshed = platform::refresh_autostart_entry(program);
        ASSERT_TRUE(refreshed.ok()) << c.name << ": " << refreshed.error();
        EXPECT_EQ(*refreshed, c.rewritten) << c.name;
        // With no entry beforehand there must be none afterwards: a refresh may correct an entry
        // but not switch autostart on.
        EXPECT_EQ(*platform::read_autostart_entry(),
                  c.before ? std::optional<std::filesystem::path>(program) : std::nullopt)
            << c.name;
    }
}

#ifndef _WIN32
TEST_F(Autostart, FallsBackToTheHomeConfigurationFolder) {
    // An empty value and a relative one are both treated as if the variable were unset, which
    // leads to .config under HOME.
    for (const char *config_home : {"", "relative/config"}) {
        env.set("HOME", (temp.path() / "home").string());
        env.set("XDG_CONFIG_HOME", config_home);
        ASSERT_TRUE(platform::write_autostart_entry(program).ok()) << config_home;
        // Looks at the disk directly, because reading the entry back would resolve the folder by
        // the same rule and agree even if that rule were wrong.
        EXPECT_TRUE(std::filesystem::exists(temp.path() / "home" / ".config" / "autostart" /
                                            "orlo-media-server.desktop"))
            << config_home;
        // Removed in each round, so the file found in the second round is the one written there.
        ASSERT_TRUE(platform::remove_autostart_entry().ok());
    }
    env.unset("XDG_CONFIG_HOME");
    ASSERT_TRUE(platform::write_autostart_entry(program).ok());
    EXPECT_EQ(*platform::read_autostart_entry(), program);
    // Set again because TearDown looks for the entry through this variable.
    env.set("XDG_CONFIG_HOME", (temp.path() / "config").string());
}

// An install puts the supervisor in lib/orlo-media-server/ and a relative link to it in bin/;
// the entry names the link only when it really starts this program.
TEST_F(Autostart, NamesTheInstallsLauncherOnlyWhenItLeadsToThisProgram) {
    namespace fs = std::filesystem;
    const fs::path prefix = temp.path() / "usr";
    const fs::path executable = prefix / "lib" / "orlo-media-server" / "orlo-media-server";
    const fs::path other = prefix / "lib" / "other" / "orlo-media-server";
    const fs::path launcher = prefix / "bin" / "orlo-media-server";
    // How the supervisor finds the link: from its own folder, up to the prefix.
    const fs::path found =
        (executable.parent_path() / "../../bin/orlo-media-server").lexically_normal();
    // The normalisation is purely textual, so it works although bin does not exist yet:
    // lib/orlo-media-server/../../bin collapses to bin under the prefix.
    ASSERT_EQ(found, launcher);
    // Both programs get the same bytes, so only the file a link leads to can tell them apart, not
    // its contents.
    for (const fs::path &file : {executable, other}) {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(platform::write_private_file(file, "#!/bin/sh\n").ok());
    }
    fs::create_directories(launcher.parent_path());

    // `given` is the launcher path handed over, and `named` is the path that must come back: the
    // launcher if it is a link to `executable`, otherwise `executable` itself.
    struct Case {
        const char *name;
        std::function<void()> make_launcher;
        fs::path given;
        fs::path named;
    };
    const std::vector<Case> cases = {
        {"no launcher given", [] {}, fs::path(), executable},
        {"no launcher installed", [] {}, launcher, executable},
        {"the install's relative link",
         [&] { fs::create_symlink("../lib/orlo-media-server/orlo-media-server", launcher); },
         launcher, launcher},
        {"an absolute link", [&] { fs::create_symlink(executable, launcher); }, launcher, launcher},
        {"a link to another install", [&] { fs::create_symlink(other, launcher); }, launcher,
         executable},
        {"a dangling link", [&] { fs::create_symlink("../lib/gone/orlo-media-server", launcher); },
         launcher, executable},
        {"a copy, which an update of the folder would leave behind",
         [&] { fs::copy_file(executable, launcher); }, launcher, executable},
    };
    for (const Case &c : cases) {
        // Removes the link and not its target, and does nothing when there is no launcher, so it
        // suits the first round and the dangling link alike.
        fs::remove(launcher);
        c.make_launcher();
        EXPECT_EQ(platform::stable_program_path(executable, c.given), c.named) << c.name;
    }

    // An entry written by the panel from its folder, before the link existed, follows the link
    // at the next launch.
    fs::remove(launcher);
    fs::create_symlink("../lib/orlo-media-server/orlo-media-server", launcher);
    ASSERT_TRUE(platform::write_autostart_entry(executable).ok());
    // The stored entry names the file in lib while the stable path is now the link in bin. The two
    // differ as paths although they reach the same file, so a rewrite is due.
    auto refreshed =
        platform::refresh_autostart_entry(platform::stable_program_path(executable, found));
    ASSERT_TRUE(refreshed.ok()) << refreshed.error();
    EXPECT_TRUE(*refreshed);
    EXPECT_EQ(*platform::read_autostart_entry(), launcher);
}

TEST_F(Autostart, AnEntryEditedByHandIsReadAsTheSystemWould) {
    const auto file = temp.path() / "config" / "autostart" / "orlo-media-server.desktop";
    struct Case {
        std::string exec;
        std::filesystem::path program;
    };
    // In the second case the backslash and s are the desktop entry's escape for a space. In the
    // last the quote is never closed, and the result is an entry with an empty path, which is not
    // the same as no entry.
    const std::vector<Case> cases = {
        {"/usr/bin/orlo-media-server --autostart", "/usr/bin/orlo-media-server"},
        {"\"/opt/a\\sb/orlo-media-server\"", "/opt/a b/orlo-media-server"},
        {"\"/opt/unterminated", ""},
    };
    for (const Case &c : cases) {
        std::filesystem::create_directories(file.parent_path());
        // The Exec line in the other group comes first, so a reader that took the first Exec in
        // the file would return /not/this.
        ASSERT_TRUE(platform::write_private_file(
                        file, "[Other]\nExec=/not/this\n[Desktop Entry]\nExec=" + c.exec + "\n")
                        .ok());
        EXPECT_EQ(*platform::read_autostart_entry(), c.program) << c.exec;
    }
}
#endif

} // namespace
} // namespace orlo
