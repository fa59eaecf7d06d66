/*
 * Checks how write_mediamtx_config puts text on disk: the path it returns, the permission bits,
 * what becomes of a file, link or directory already standing there, and the error text. The
 * fixture redirects TMPDIR and works out the expected name from the process id, so a test can
 * prepare that path before the call and inspect it after. The environment is shared by the whole
 * process, so these tests rely on running one after another.
 */
#include "core/mediamtx_config.h"

#include "platform/fs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace orlo {
namespace {

namespace fs = std::filesystem;

template <typename T> std::string error_of(const Result<T> &result) {
    return result ? std::string("(success)") : result.error();
}

// Points the temporary directory at a fresh folder for the test and back afterwards.
class ConfigFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string, since the setenv below may invalidate the pointer getenv returned.
        if (const char *old = std::getenv("TMPDIR")) {
            m_old_tmpdir = old;
        }
        ::setenv("TMPDIR", m_dir.path().c_str(), 1);
        m_file = m_dir.path() / ("tavrin-mediamtx-" + std::to_string(::getpid()) + ".yml");
    }
    void TearDown() override {
        // Empty means the variable was absent before, so it is removed rather than set to "".
        if (m_old_tmpdir) {
            ::setenv("TMPDIR", m_old_tmpdir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    static std::string contents(const fs::path &path) {
        auto text = platform::read_file(path);
        return text ? *text : "(unreadable)";
    }

    test::TempDir m_dir;
    fs::path m_file;
    std::optional<std::string> m_old_tmpdir;
};

TEST_F(ConfigFileTest, WritesAnOwnerOnlyFileNamedAfterTheProcess) {
    ::umask(0);
    // With the umask at 0 nothing is masked off, so the 0600 below has to come from the writer.
    auto path = write_mediamtx_config("api: true\n");
    ::umask(022);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, m_file);
    EXPECT_EQ(contents(m_file), "api: true\n");
    struct stat info {};
    ASSERT_EQ(::lstat(m_file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600U);
}

TEST_F(ConfigFileTest, ReplacesAStaleFileAndNeverWritesThroughALink) {
    // Longer than "fresh\n", so an overwrite without truncation would leave a tail behind.
    ASSERT_TRUE(platform::write_private_file(m_file, "a much longer stale configuration\n").ok());
    ::chmod(m_file.c_str(), 0644);
    ASSERT_TRUE(write_mediamtx_config("fresh\n").ok());
    EXPECT_EQ(contents(m_file), "fresh\n");

    // Writing through the link would change this text.
    const fs::path target = m_dir.path() / "victim";
    ASSERT_TRUE(platform::write_private_file(target, "keep me").ok());
    fs::remove(m_file);
    fs::create_symlink(target, m_file);
    auto path = write_mediamtx_config("fresh again\n");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_FALSE(fs::is_symlink(m_file));
    EXPECT_EQ(contents(m_file), "fresh again\n");
    EXPECT_EQ(contents(target), "keep me");
    struct stat info {};
    ASSERT_EQ(::lstat(m_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
}

TEST_F(ConfigFileTest, ReportsAFailedWrite) {
    ::setenv("TMPDIR", (m_dir.path() / "missing").c_str(), 1);
    EXPECT_EQ(error_of(write_mediamtx_config("x")),
              "Could not write MediaMTX configuration: No such file or directory (os error 2)");
    // A directory standing at the file's name cannot be replaced by the file.
    ::setenv("TMPDIR", m_dir.path().c_str(), 1);
    fs::create_directory(m_file);
    EXPECT_EQ(error_of(write_mediamtx_config("x")),
              "Could not write MediaMTX configuration: Is a directory (os error 21)");
}

} // namespace
} // namespace orlo
