#include "core/settings.h"

#include "common/utf8_path.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace orlo {
namespace {

namespace fs = std::filesystem;

template <typename T> std::string error_of(const Result<T> &result) {
    return result ? std::string("(success)") : result.error();
}

TEST(DecimalInteger, FollowsTheOneRuleAtEveryWidth) {
    struct Case {
        const char *text;
        std::uint64_t max;
        std::optional<std::uint64_t> expected;
    };
    constexpr std::uint64_t u16 = 65535;
    constexpr std::uint64_t u64 = UINT64_MAX;
    const Case cases[] = {
        {"8889", u16, 8889},
        {"+8889", u16, 8889},
        {"08889", u16, 8889},
        {"0000000000000000000000065535", u16, 65535},
        {"65535", u16, 65535},
        {"65536", u16, std::nullopt},
        {"99999999999999999999999", u16, std::nullopt},
        {"0", u16, 0},
        {"+0", u16, 0},
        {"", u16, std::nullopt},
        {"+", u16, std::nullopt},
        {"-", u16, std::nullopt},
        {"-1", u16, std::nullopt},
        {"++1", u16, std::nullopt},
        {"+-1", u16, std::nullopt},
        {" 8889", u16, std::nullopt},
        {"8889 ", u16, std::nullopt},
        {"88 89", u16, std::nullopt},
        {"1.5", u16, std::nullopt},
        {"0x10", u16, std::nullopt},
        {"1e3", u16, std::nullopt},
        {"\xd9\xa1", u16, std::nullopt},     // ARABIC-INDIC DIGIT ONE
        {"\xef\xbc\x91", u16, std::nullopt}, // FULLWIDTH DIGIT ONE
        {"18446744073709551615", u64, UINT64_MAX},
        {"18446744073709551616", u64, std::nullopt},
        {"+018446744073709551615", u64, UINT64_MAX},
        {"184467440737095516150", u64, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse_decimal_integer(c.text, c.max), c.expected)
            << "text '" << c.text << "' max " << c.max;
    }
}

TEST(RetentionBytes, AcceptsWholeDecimalGigabytes) {
    struct Case {
        const char *text;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"1", 1'000'000'000},
        {"+1", 1'000'000'000},
        {"0050", 50'000'000'000},
        {"18446744073", 18'446'744'073'000'000'000ULL},
    };
    for (const auto &c : cases) {
        auto bytes = parse_retention_bytes(c.text);
        ASSERT_TRUE(bytes.ok()) << c.text << ": " << bytes.error();
        EXPECT_EQ(*bytes, c.bytes) << c.text;
    }
}

TEST(RetentionBytes, RefusesWithTheExactMessage) {
    const std::string whole = "Recording storage limit must be a whole number of gigabytes";
    const std::string least = "Recording storage limit must be at least 1 GB";
    const std::string large = "Recording storage limit is too large";
    const std::pair<const char *, std::string> cases[] = {
        {"0", least},
        {"+0", least},
        {"000", least},
        {"1.5", whole},
        {"10 GB", whole},
        {" 10", whole},
        {"10 ", whole},
        {"", whole},
        {"+", whole},
        {"-1", whole},
        {"18446744074", large},
        {"18446744073709551615", large},
        {"18446744073709551616", whole},
    };
    for (const auto &[text, message] : cases) {
        EXPECT_EQ(error_of(parse_retention_bytes(text)), message) << "text '" << text << "'";
    }
}

// Runs each test in a fresh working directory with HOME under the test's control; both are
// put back afterwards.
class OutputDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_old_cwd = fs::current_path();
        if (const char *home = std::getenv("HOME")) {
            m_old_home = home;
        }
        m_cwd = fs::canonical(m_dir.path()) / "work";
        fs::create_directories(m_cwd);
        fs::current_path(m_cwd);
        set_home("/home/tester");
    }
    void TearDown() override {
        fs::current_path(m_old_cwd);
        if (m_old_home) {
            ::setenv("HOME", m_old_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    static void set_home(const char *value) { ::setenv("HOME", value, 1); }

    std::string resolved(std::string_view text) {
        auto path = resolve_output_directory(text);
        EXPECT_TRUE(path.ok()) << "'" << text << "': " << path.error();
        return path ? path_to_utf8(*path) : std::string();
    }

    test::TempDir m_dir;
    fs::path m_cwd;
    fs::path m_old_cwd;
    std::optional<std::string> m_old_home;
};

TEST_F(OutputDirectoryTest, ResolvesHomeFormsRelativeAndAbsoluteTexts) {
    const std::string cwd = path_to_utf8(m_cwd);
    const std::pair<const char *, std::string> cases[] = {
        {"~", "/home/tester"},
        {"~/", "/home/tester"},
        {"~\\", "/home/tester"},
        {"~//", "/home/tester"},
        {"~/\\/Videos", "/home/tester/Videos"},
        {"~/Videos/x", "/home/tester/Videos/x"},
        {"~/Videos//x/", "/home/tester/Videos//x/"},
        {"~user/x", cwd + "/~user/x"},
        {"~user\\x", cwd + "/~user\\x"},
        {"Rec", cwd + "/Rec"},
        {"./a/../b", cwd + "/./a/../b"},
        {"", cwd},
        {"/srv/rec", "/srv/rec"},
        {"/srv/../rec/", "/srv/../rec/"},
        {"/", "/"},
        {" ~", cwd + "/ ~"},
        {"R\xc3\xa9\xe5\xbd\x95", cwd + "/R\xc3\xa9\xe5\xbd\x95"},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(resolved(text), expected) << "text '" << text << "'";
    }
}

TEST_F(OutputDirectoryTest, ARelativeHomeIsJoinedOntoTheWorkingDirectory) {
    const std::string cwd = path_to_utf8(m_cwd);
    set_home("");
    EXPECT_EQ(resolved("~"), cwd);
    EXPECT_EQ(resolved("~/Rec"), cwd + "/Rec");
    set_home("me");
    EXPECT_EQ(resolved("~/Rec"), cwd + "/me/Rec");
}

TEST_F(OutputDirectoryTest, FallsBackToThePasswordDatabaseWithoutHome) {
    ::unsetenv("HOME");
    const passwd *entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::string home = entry->pw_dir;
    EXPECT_EQ(resolved("~"), home);
    EXPECT_EQ(resolved("~/Rec"), path_to_utf8(fs::path(home) / "Rec"));
}

TEST_F(OutputDirectoryTest, ReportsAVanishedWorkingDirectory) {
    fs::current_path(m_dir.path());
    fs::current_path(m_cwd);
    fs::remove(m_cwd);
    const std::string error = error_of(resolve_output_directory("Rec"));
    EXPECT_EQ(error, "Could not resolve output directory: No such file or directory (os error 2)");
    // Absolute and home texts never need the working directory.
    EXPECT_EQ(resolved("/srv/rec"), "/srv/rec");
    EXPECT_EQ(resolved("~/Rec"), "/home/tester/Rec");
}

} // namespace
} // namespace orlo
