/*
 * Checks how the texts of the settings page become values the server can use: numbers, storage
 * limits, directories, durations, ports and authorization keys. The single parsers are tested
 * first, mostly through tables of accepted texts and of refused texts with their exact messages.
 * The last group runs validate_server_settings, which puts these steps together, so there the
 * order of the checks matters as well as their results. The directory tests change HOME and the
 * working directory, which belong to the whole process, and so must put them back.
 */
#include "core/settings.h"

#include "common/utf8_path.h"
#include "core/base64.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "support/nul_path.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace orlo {
namespace {

namespace fs = std::filesystem;

// Gives a success a text of its own, so a table that expects a message fails with a readable
// difference and error() is not called on a success.
template <typename T> std::string error_of(const Result<T> &result) {
    return result ? std::string("(success)") : result.error();
}

// The message for a recordings directory whose parent is a file.
#ifdef _WIN32
const std::string file_in_the_way_message =
    "Could not create output directory: " + platform::os_error_text(183); // already exists
#else
// Error 20 is ENOTDIR: a part of the path that should be a directory is something else.
const std::string file_in_the_way_message =
    "Could not create output directory: Not a directory (os error 20)";
#endif

// The rule is at most one plus sign, then one or more ASCII digits and nothing else, with a value
// no higher than the bound. Leading zeros do not count towards the width, so a long row of them
// before 65535 still fits. Spaces, minus signs, fractions, prefixes and digits of other scripts
// are refused, not skipped.
TEST(DecimalInteger, FollowsTheOneRuleAtEveryWidth) {
    struct Case {
        const char *text;
        std::uint64_t max;
        std::optional<std::uint64_t> expected;
    };
    constexpr std::uint64_t u16 = 65535;
    // At the full 64-bit width the bound cannot be checked after the arithmetic, since the value
    // would already have wrapped. 18446744073709551616 goes over with its last digit by one, and
    // 184467440737095516150 is ten times the maximum.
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

// Bounds below 9 once let a single digit through ("9" with bound 0 gave 9).
TEST(DecimalInteger, HoldsItsBoundForEverySmallBound) {
    // Covers bounds on both sides of the step from one digit to two. With bound 8 the text "9"
    // must fail on its only digit; with bound 20 the text "21" must fail on its second.
    for (std::uint64_t max = 0; max <= 20; ++max) {
        for (std::uint64_t value = 0; value <= 30; ++value) {
            const std::optional<std::uint64_t> expected =
                value <= max ? std::optional<std::uint64_t>(value) : std::nullopt;
            EXPECT_EQ(parse_decimal_integer(std::to_string(value), max), expected)
                << "value " << value << " max " << max;
            // A sign and a leading zero must not change the outcome: "+09" is 9 under bound 9 and
            // nothing under bound 8.
            EXPECT_EQ(parse_decimal_integer("+0" + std::to_string(value), max), expected)
                << "value +0" << value << " max " << max;
        }
    }
}

// A gigabyte here is 1,000,000,000 bytes, not a power of two. 18446744073 is the largest count
// that fits: its bytes stay below the 64-bit maximum of 18,446,744,073,709,551,615.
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

// The message depends on the step that fails. A text that is no 64-bit integer is not a whole
// number, a zero is too small, and a number that overflows once it is turned into bytes is too
// large. So 18446744074 is "too large", while 18446744073709551616 does not get past the parser
// and is refused as not whole.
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

#ifndef _WIN32
// The POSIX rules: HOME, the password database, "/" paths. The Windows rules have their own
// file, settings_win32_test.cpp.

// Runs each test in a fresh working directory with HOME under the test's control; both are
// put back afterwards.
class OutputDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_old_cwd = fs::current_path();
        // m_old_home stays unset when there was no HOME, so that TearDown can remove the variable
        // again and not leave an empty one behind.
        if (const char *home = std::getenv("HOME")) {
            m_old_home = home;
        }
        // The system reports the working directory with its links resolved. Without canonical the
        // expected paths would differ wherever the temporary folder is reached through a link.
        m_cwd = fs::canonical(m_dir.path()) / "work";
        fs::create_directories(m_cwd);
        fs::current_path(m_cwd);
        set_home("/home/tester");
    }
    void TearDown() override {
        // Leaves the test's directory here because m_dir is destroyed only after TearDown, and the
        // process should not be left standing in a directory that is being removed.
        fs::current_path(m_old_cwd);
        if (m_old_home) {
            ::setenv("HOME", m_old_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    // The last argument makes setenv replace a value that is already there. The change holds for
    // the whole process until TearDown.
    static void set_home(const char *value) { ::setenv("HOME", value, 1); }

    // Records a failure without stopping, and returns an empty text, so one bad entry does not end
    // the loop over a table.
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

// A tilde means home only when it stands alone or is followed by a slash or backslash; "~user" is
// an ordinary relative name. All separators directly after the tilde are dropped, because joining
// "/Videos" as a path would count as absolute and replace the home directory. What follows is kept
// as written: doubled slashes, a trailing slash and ".." parts are not tidied up.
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

// The value of HOME is not required to be absolute. With HOME set to "me", "~/Rec" is resolved in
// two steps, first to me/Rec and then to that path below the working directory.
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
    // Copied at once, because getpwuid returns storage that a later lookup may overwrite, and
    // resolving "~" without HOME is expected to do such a lookup.
    const std::string home = entry->pw_dir;
    EXPECT_EQ(resolved("~"), home);
    EXPECT_EQ(resolved("~/Rec"), path_to_utf8(fs::path(home) / "Rec"));
}

TEST_F(OutputDirectoryTest, ReportsAVanishedWorkingDirectory) {
    fs::current_path(m_dir.path());
    fs::current_path(m_cwd);
    // POSIX lets a process remove the empty directory it is standing in. Asking for the working
    // directory then fails with ENOENT, which is error 2.
    fs::remove(m_cwd);
    const std::string error = error_of(resolve_output_directory("Rec"));
    EXPECT_EQ(error, "Could not resolve output directory: No such file or directory (os error 2)");
    // Absolute and home texts never need the working directory.
    EXPECT_EQ(resolved("/srv/rec"), "/srv/rec");
    EXPECT_EQ(resolved("~/Rec"), "/home/tester/Rec");
}
#endif

// A path handed to the system as a C string would end at the NUL and silently name another place,
// so such a text is refused whether it is absolute, relative or starts with a tilde.
TEST(OutputDirectory, RefusesANulInEveryForm) {
    test::TempDir temp;
    const std::string refused =
        "Could not resolve output directory: " + test::invalid_argument_text();
    // The length 2 is needed for "~\0", since a string built from the literal alone would stop
    // before the NUL and be a plain tilde.
    for (const std::string &text :
         {test::text_with_nul(temp.path()), test::text_with_nul("Rec"),
          test::text_with_nul("~/Rec"), std::string("~\0", 2), std::string(1, '\0')}) {
        // PrintToString shows the NUL as an escape, which plain output would not make visible.
        EXPECT_EQ(error_of(resolve_output_directory(text)), refused)
            << testing::PrintToString(text);
    }
}

// The text is matched as a whole and handed back unchanged. It is not read as an amount of time,
// so "60m" is refused although it is as long as "1h", and so are "05m" and "10M".
TEST(SegmentDuration, AcceptsTheFiveTextsExactly) {
    for (const char *text : {"5m", "10m", "20m", "30m", "1h"}) {
        auto duration = parse_segment_duration(text);
        ASSERT_TRUE(duration.ok()) << text;
        EXPECT_EQ(*duration, text);
    }
    for (const char *text : {"1H", " 1h", "1h ", "60m", "", "05m", "+5m", "1d", "10M"}) {
        EXPECT_EQ(error_of(parse_segment_duration(text)),
                  "Recording segment duration must be 5m, 10m, 20m, 30m, or 1h")
            << "text '" << text << "'";
    }
}

// The control API port yields just a number. A listener port keeps the received text next to the
// number, so "+8889" gives 8889 and still holds "+8889".
TEST(Ports, AcceptOneToMaxAndKeepTheTextAsReceived) {
    const std::pair<const char *, std::uint16_t> accepted[] = {
        {"8889", 8889}, {"+8889", 8889}, {"08889", 8889}, {"1", 1}, {"65535", 65535}};
    for (const auto &[text, number] : accepted) {
        auto control = parse_control_api_port(text);
        ASSERT_TRUE(control.ok()) << text;
        EXPECT_EQ(*control, number);
        auto listener = parse_listener_port("playback", text);
        ASSERT_TRUE(listener.ok()) << text;
        EXPECT_EQ(listener->number, number);
        EXPECT_EQ(listener->text, text);
    }
}

// Zero is a valid decimal integer, so the lower bound of 1 is a check of its own on top of the
// parser. The first argument of parse_listener_port is the name that opens the message; malformed
// texts and numbers out of range share the same wording.
TEST(Ports, RefuseOutOfRangeAndMalformedTextsWithTheirOwnMessages) {
    for (const char *text : {" 8889", "8889 ", "-1", "", "+", "-", "0", "+0", "65536", "88.9",
                             "99999999999999999999999"}) {
        EXPECT_EQ(error_of(parse_control_api_port(text)),
                  "Control API port must be between 1 and 65535")
            << "text '" << text << "'";
        EXPECT_EQ(error_of(parse_listener_port("WHIP/WebRTC", text)),
                  "WHIP/WebRTC port must be between 1 and 65535")
            << "text '" << text << "'";
        EXPECT_EQ(error_of(parse_listener_port("playback", text)),
                  "playback port must be between 1 and 65535")
            << "text '" << text << "'";
    }
}

// Encodes the bytes as they are, without any check, so the tests can also build keys with broken
// UTF-8, control characters or no colon.
std::string basic_key(std::string_view user_and_password) {
    return "Basic " + encode_base64(user_and_password);
}

// The first colon ends the user, and any later ones belong to the password: "u:p:q" gives "u" and
// "p:q". Backslashes, spaces and characters beyond ASCII come through unchanged.
TEST(AuthorizationKey, YieldsUserAndPasswordSplitAtTheFirstColon) {
    const std::string password = "0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::string key;
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        {basic_key("tavrin-web-read:" + password), "tavrin-web-read", password},
        {basic_key("u:p:q"), "u", "p:q"},
        {basic_key("u::"), "u", ":"},
        {basic_key("b\\ck:sl\\sh"), "b\\ck", "sl\\sh"},
        {basic_key("us\xc3\xa9r:p\xc3\xa4ss"), "us\xc3\xa9r", "p\xc3\xa4ss"},
        {basic_key("u:p w"), "u", "p w"},
    };
    for (const auto &c : cases) {
        auto credentials = parse_authorization_key(c.key);
        ASSERT_TRUE(credentials.ok()) << c.key << ": " << credentials.error();
        EXPECT_EQ(credentials->user, c.user);
        EXPECT_EQ(credentials->password, c.password);
    }
}

// The checks run in the order of the messages: scheme, base64, UTF-8, colon, content. The scheme
// is "Basic" in exactly this spelling with one space, so a second space is taken as part of the
// base64 and fails there. "Basic " with nothing behind it decodes without error and fails only at
// the missing colon. The content check refuses an empty user or password, double quotes and line
// breaks.
TEST(AuthorizationKey, RefusesWithTheExactMessage) {
    const std::string scheme = "Authorization keys must use the Basic scheme";
    const std::string base64 = "Authorization key is not valid base64";
    const std::string utf8 = "Authorization key is not valid UTF-8";
    const std::string split = "Authorization key must contain a username and password";
    const std::string invalid = "Authorization key contains invalid credentials";
    const std::pair<std::string, std::string> cases[] = {
        {"", scheme},
        {"Basic", scheme},
        {"basic " + encode_base64("u:p"), scheme},
        {"BASIC " + encode_base64("u:p"), scheme},
        {"Basic  " + encode_base64("u:p"), base64},
        {"Bearer u:p", scheme},
        {" Basic " + encode_base64("u:p"), scheme},
        {"Basic dTpwYQ", base64}, // "u:pa" without its padding
        {"Basic dTpwYQ=", base64},
        {"Basic " + encode_base64("u:p") + " ", base64},
        {"Basic " + encode_base64("u:p") + "\n", base64},
        {"Basic dTpw\nYQ==", base64},
        {"Basic dTpwYR==", base64}, // unused bits set
        {basic_key("u:\xff"), utf8},
        {basic_key("\xc0\xaf:p"), utf8},
        {"Basic ", split},
        {basic_key("userpassword"), split},
        {basic_key(":x"), invalid},
        {basic_key("x:"), invalid},
        {basic_key(":"), invalid},
        {basic_key("u\"ser:p"), invalid},
        {basic_key("u:p\"w"), invalid},
        {basic_key("u\n:p"), invalid},
        {basic_key("u:p\r"), invalid},
        {basic_key("u:line\nbreak"), invalid},
    };
    for (const auto &[key, message] : cases) {
        EXPECT_EQ(error_of(parse_authorization_key(key)), message) << testing::PrintToString(key);
    }
}

// The settings of a healthy start; each test spoils some of them.
ServerSettings good_settings(const fs::path &directory) {
    // The values are given by position and are all strings, so swapping two would still compile.
    // The ports are WHIP/WebRTC, playback and control API in that order; the conflict cases below
    // rely on 10097 being the last of them.
    return ServerSettings{"8889",
                          "9996",
                          "10097",
                          path_to_utf8(directory),
                          "10",
                          "10m",
                          basic_key("tavrin-web-read:r"),
                          basic_key("tavrin-extension-publish:p")};
}

// Only the temporary folder exists at first, so the missing parents a and b have to be created
// too. The ports are written with signs and zeros to show that the numbers are parsed while the
// listener texts stay as received.
TEST(ValidateServerSettings, DerivesEveryValueAndCreatesTheDirectory) {
    test::TempDir temp;
    const fs::path directory = temp.path() / "a" / "b" / "Rec";
    ServerSettings settings = good_settings(directory);
    settings.webrtcPort = "+08889";
    settings.playbackPort = "09996";
    settings.controlApiPort = "+10097";
    auto values = validate_server_settings(settings);
    ASSERT_TRUE(values.ok()) << values.error();
    EXPECT_EQ(values->retention_bytes, 10'000'000'000U);
    EXPECT_EQ(values->segment_duration, "10m");
    EXPECT_EQ(values->control_api_port, 10097);
    EXPECT_EQ(values->webrtc_port.number, 8889);
    EXPECT_EQ(values->webrtc_port.text, "+08889");
    EXPECT_EQ(values->playback_port.number, 9996);
    EXPECT_EQ(values->playback_port.text, "09996");
    EXPECT_EQ(values->recordings_directory, directory);
    EXPECT_TRUE(fs::is_directory(directory));
    // An existing directory is fine.
    EXPECT_TRUE(validate_server_settings(settings).ok());
}

// Most cases spoil a later step as well as the one they name, so the message shows which check
// came first. The order is storage limit, duration, control API port, WHIP/WebRTC port, playback
// port, directory, keys. Each listener goes through its range check and then its conflict check
// before the next one is looked at. Conflicts compare numbers and not texts, so "010097" clashes
// with "10097".
TEST(ValidateServerSettings, ReportsTheEarliestFailingStep) {
    test::TempDir temp;
    // A directory that cannot be created: a file stands where its parent should be.
    ASSERT_TRUE(platform::write_private_file(temp.path() / "file", "x").ok());
    // Static because the table holds plain function pointers: a lambda with captures does not
    // convert to one, but a static variable can be used without a capture. The value is assigned
    // separately since an initializer would run only once, and a repeated run in the same process
    // would keep the path of an earlier temporary folder.
    static std::string blocked;
    blocked = path_to_utf8(temp.path() / "file" / "rec");
    struct Case {
        const char *what;
        void (*spoil)(ServerSettings &);
        std::string message;
    };
    const Case cases[] = {
        {"storage limit before everything",
         [](ServerSettings &s) {
             s.retentionGigabytes = "0";
             s.recordSegmentDuration = "1d";
             s.webrtcPort = "0";
             s.controlApiPort = "x";
         },
         "Recording storage limit must be at least 1 GB"},
        {"duration before the ports",
         [](ServerSettings &s) {
             s.recordSegmentDuration = "1H";
             s.controlApiPort = "0";
             s.webrtcPort = "0";
         },
         "Recording segment duration must be 5m, 10m, 20m, 30m, or 1h"},
        {"control API port before the listeners",
         [](ServerSettings &s) {
             s.controlApiPort = "65536";
             s.webrtcPort = "0";
             s.playbackPort = "0";
         },
         "Control API port must be between 1 and 65535"},
        {"WHIP/WebRTC range before playback",
         [](ServerSettings &s) {
             s.webrtcPort = "-1";
             s.playbackPort = "0";
         },
         "WHIP/WebRTC port must be between 1 and 65535"},
        {"WHIP/WebRTC equal to control API", [](ServerSettings &s) { s.webrtcPort = "10097"; },
         "WHIP/WebRTC port conflicts with another MediaMTX listener"},
        {"all three equal",
         [](ServerSettings &s) {
             s.webrtcPort = "10097";
             s.playbackPort = "10097";
         },
         "WHIP/WebRTC port conflicts with another MediaMTX listener"},
        {"WHIP/WebRTC clash before a bad playback port",
         [](ServerSettings &s) {
             s.webrtcPort = "010097";
             s.playbackPort = "x";
         },
         "WHIP/WebRTC port conflicts with another MediaMTX listener"},
        {"playback range", [](ServerSettings &s) { s.playbackPort = " 9996"; },
         "playback port must be between 1 and 65535"},
        {"playback equal to control API", [](ServerSettings &s) { s.playbackPort = "+10097"; },
         "playback port conflicts with another MediaMTX listener"},
        {"playback equal to WHIP/WebRTC, written differently",
         [](ServerSettings &s) {
             s.webrtcPort = "9996";
             s.playbackPort = "09996";
         },
         "playback port conflicts with another MediaMTX listener"},
        {"ports before the directory",
         [](ServerSettings &s) {
             s.playbackPort = "8889";
             s.outputDirectory = blocked;
         },
         "playback port conflicts with another MediaMTX listener"},
        {"directory before the keys",
         [](ServerSettings &s) {
             s.outputDirectory = blocked;
             s.webAuth = "nonsense";
             s.extensionAuth = "nonsense";
         },
         file_in_the_way_message},
    };
    for (const auto &c : cases) {
        // Starts every case from fresh settings, so that what one case spoils does not carry over
        // into the next.
        ServerSettings settings = good_settings(temp.path() / "rec");
        c.spoil(settings);
        EXPECT_EQ(error_of(validate_server_settings(settings)), c.message) << c.what;
    }
}

// Here the directory is the only thing wrong, so the message does not depend on the order of the
// checks. The parent is a regular file, which blocks creation on each platform, even for a user
// whom permissions would not stop.
TEST(ValidateServerSettings, ReportsADirectoryThatCannotBeCreated) {
    test::TempDir temp;
    ASSERT_TRUE(platform::write_private_file(temp.path() / "file", "x").ok());
    auto values = validate_server_settings(good_settings(temp.path() / "file" / "Rec"));
    EXPECT_EQ(error_of(values), file_in_the_way_message);
}

} // namespace
} // namespace orlo
