/*
 * Checks how a MediaMTX template becomes a finished configuration. The rendering tests feed a
 * small fixture through render, which supplies worked example values and keys, and compare the
 * whole text, a fragment or the error message; replaced derives the damaged or altered templates.
 * The rendering edits plain text, so the tests pin which occurrence changes, what ends the removed
 * user section and which error wins. Later tests run the shipped template through the same path
 * and check the result against a list of accepted keys, then cover reading the file and building
 * from unvalidated settings.
 */
#include "core/mediamtx_config.h"

#include "common/utf8_path.h"
#include "core/base64.h"
#include "platform/fs.h"
#include "support/mediamtx_yaml.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace orlo {
namespace {

namespace fs = std::filesystem;

template <typename T> std::string error_of(const Result<T> &result) {
    return result ? std::string("(success)") : result.error();
}

std::string basic_key(std::string_view user_and_password) {
    return "Basic " + encode_base64(user_and_password);
}

// Replaces the first match and no later one. A missing find text fails the test, since the
// unchanged template would otherwise let a case pass without testing its defect. EXPECT is used
// because the fatal ASSERT macros need a function returning void.
std::string replaced(std::string text, std::string_view find, std::string_view by) {
    const auto at = text.find(find);
    EXPECT_NE(at, std::string::npos) << find;
    if (at != std::string::npos) {
        text.replace(at, find.size(), by);
    }
    return text;
}

// Starts with a line feed so that the row of 47 signs matches at the start of a line; tests drop
// it with substr(1) when the text before already ends in one. The fixture below is built from this
// string, and globals in one file are initialised in order of definition, so it has to come first.
const std::string separator = "\n" + std::string(47, '#') + "\n# Global settings -> Control API";

// Every text the rendering looks for, in a file small enough to compare whole.
const std::string fixture = "playback: false\n"
                            "api: false\n"
                            "apiAddress: :9997\n"
                            "playbackAddress: :9996\n"
                            "rtsp: true\n"
                            "rtmp: true\n"
                            "hls: true\n"
                            "srt: true\n"
                            "moq: true\n"
                            "webrtcAddress: :8889\n"
                            "webrtcLocalUDPAddress: :8189\n"
                            "authMethod: internal\n"
                            "authInternalUsers:\n"
                            "  - user: any\n"
                            "    permissions: []\n"
                            "authHTTPAddress:\n" +
                            separator +
                            "\n"
                            "\n"
                            "pathDefaults:\n"
                            "  record: false\n"
                            "  recordPath: ./recordings/%path/%Y-%m-%d_%H-%M-%S-%f\n"
                            "  recordSegmentDuration: 1h # an hour\n"
                            "paths:\n"
                            "  all_others:\n";

// The hashed forms of "testpass" and "testuser" that MediaMTX itself is known to accept.
const std::string publish_password = "testpass";
const std::string publish_hash = "sha256:E9JJ8stBJ7QM+nV4ZoUCeHk/gU3tPFh/5YieiJp6n2w=";
const std::string read_password = "testuser";
const std::string read_hash = "sha256:rl3rgi4NcZkpAEcacZnQ2VuOfJ0FxAqCRaKB/SwdZoQ=";

const std::string publish_key = basic_key("tavrin-extension-publish:" + publish_password);
const std::string read_key = basic_key("tavrin-web-read:" + read_password);

// The WebRTC and playback ports pair a number with the text it was given as; the API port is a
// bare number. The directory has backslashes, so YAML escaping shows in the output, and
// retention_bytes leaves no trace in the text expected from the fixture.
ValidatedSettings worked_example() {
    ValidatedSettings values;
    values.retention_bytes = 10'000'000'000U;
    values.segment_duration = "10m";
    values.control_api_port = 10097;
    values.webrtc_port = {8889, "8889"};
    values.playback_port = {9996, "9996"};
    values.recordings_directory = path_from_utf8("D:\\Media\\Rec");
    return values;
}

// Lets a test name just the argument it varies. The publishing key comes before the read key;
// swapped keys would give each user the other's permissions.
Result<std::string> render(std::string_view template_text,
                           const ValidatedSettings &values = worked_example(),
                           std::string_view extension_auth = publish_key,
                           std::string_view web_auth = read_key) {
    return render_mediamtx_config(template_text, values, extension_auth, web_auth);
}

TEST(MediaMtxConfig, HashesPasswordsTheWayMediaMtxChecksThem) {
    EXPECT_EQ(hashed_password(publish_password), publish_hash);
    EXPECT_EQ(hashed_password(read_password), read_hash);
    EXPECT_EQ(hashed_password(""), "sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(MediaMtxConfig, RendersTheWorkedExampleWithHashedPasswords) {
    // The WebRTC port 8889 lands in both webrtcAddress and webrtcLocalUDPAddress, replacing 8189
    // in the latter. The publisher may publish to orloms and do nothing else; the reader gets read
    // and playback there plus api, which has no path. The lines from the old user list to the
    // separator are gone, authHTTPAddress among them, and the comment after the duration went with
    // its old value.
    const std::string expected =
        "playback: true\n"
        "api: true\n"
        "apiAddress: 127.0.0.1:10097\n"
        "playbackAddress: :9996\n"
        "rtsp: false\n"
        "rtmp: false\n"
        "hls: false\n"
        "srt: false\n"
        "moq: false\n"
        "webrtcAddress: :8889\n"
        "webrtcLocalUDPAddress: :8889\n"
        "authMethod: internal\n"
        "authInternalUsers:\n"
        "  - user: \"tavrin-extension-publish\"\n"
        "    pass: \"" +
        publish_hash +
        "\"\n"
        "    ips: []\n"
        "    permissions:\n"
        "      - action: publish\n"
        "        path: orloms\n"
        "  - user: \"tavrin-web-read\"\n"
        "    pass: \"" +
        read_hash +
        "\"\n"
        "    ips: []\n"
        "    permissions:\n"
        "      - action: read\n"
        "        path: orloms\n"
        "      - action: playback\n"
        "        path: orloms\n"
        "      - action: api\n" +
        std::string(47, '#') +
        "\n# Global settings -> Control API\n"
        "\n"
        "pathDefaults:\n"
        "  record: true\n"
        "  recordPath: \"D:\\\\Media\\\\Rec/%path/%Y-%m-%d_%H-%M-%S-%f\"\n"
        "  recordSegmentDuration: 10m\n"
        "paths:\n"
        "  orloms:\n"
        "    source: publisher\n"
        "    record: true\n"
        "    recordPath: \"D:\\\\Media\\\\Rec/%path/%Y-%m-%d_%H-%M-%S-%f\"\n"
        "  all_others:\n";
    auto text = render(fixture);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, expected);
    EXPECT_EQ(text->find(publish_password), std::string::npos);
    EXPECT_EQ(text->find("testuser\""), std::string::npos);
}

TEST(MediaMtxConfig, ReportsEveryTemplateDefect) {
    const std::string missing = "MediaMTX template is missing expected setting: ";
    const std::string no_users = "MediaMTX template is missing internal authentication settings";
    const std::string unexpected = "MediaMTX template has an unexpected authentication section";
    // Texts looked for literally, without indentation. The duration is left out because it is
    // found by its key, whatever its value; its defects are among the cases below.
    const char *rows[] = {
        "playback: false",
        "api: false",
        "apiAddress: :9997",
        "playbackAddress: :9996",
        "rtsp: true",
        "rtmp: true",
        "hls: true",
        "srt: true",
        "moq: true",
        "webrtcAddress: :8889",
        "webrtcLocalUDPAddress: :8189",
        "record: false",
        "recordPath: ./recordings/%path/%Y-%m-%d_%H-%M-%S-%f",
    };
    for (const char *row : rows) {
        EXPECT_EQ(error_of(render(replaced(fixture, row, "x: y"))), missing + row) << row;
    }
    // Each template with the error it gets, or none when it renders.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        // Already rendered once: the first row no longer finds its text.
        {*render(fixture), missing + "playback: false"},
        // Each find text is plain text: case and spacing count, indentation does not.
        {replaced(fixture, "api: false", "api:  false"), missing + "api: false"},
        {replaced(fixture, "hls: true", "HLS: true"), missing + "hls: true"},
        {replaced(fixture, "  record: false", "record: false"), std::nullopt},
        {replaced(fixture, "  recordSegmentDuration: 1h # an hour",
                  "  # recordSegmentDuration: 1h"),
         missing + "recordSegmentDuration"},
        {replaced(fixture, "  recordSegmentDuration: 1h # an hour", "  recordSegmentDuration 1h"),
         missing + "recordSegmentDuration"},
        {replaced(fixture, "  recordSegmentDuration: 1h # an hour", "  RecordSegmentDuration: 1h"),
         missing + "recordSegmentDuration"},
        {replaced(fixture, "authInternalUsers:\n", "authInternalUsers: []\n"), no_users},
        {replaced(fixture, "authInternalUsers:\n", "authinternalusers:\n"), no_users},
        {replaced(fixture, separator,
                  "\n" + std::string(46, '#') + "\n# Global settings -> Control API"),
         unexpected},
        {replaced(fixture, "-> Control API", "-> API"), unexpected},
        // The separator must follow the user list.
        {replaced(replaced(fixture, separator, ""), "playback: false\n",
                  separator.substr(1) + "\nplayback: false\n"),
         unexpected},
    };
    for (const auto &[text, message] : cases) {
        EXPECT_EQ(error_of(render(text)), message.value_or("(success)")) << text;
    }
}

TEST(MediaMtxConfig, ATemplateDefectWinsOverABadKeyAndThePublishingKeyComesFirst) {
    const std::string bad = "Basic n*nsense";
    // Both keys are bad too, yet the missing duration is reported: the setting replacements run
    // before the keys are read.
    const std::string no_duration =
        replaced(fixture, "  recordSegmentDuration: 1h # an hour\n", "");
    // Here the key error wins: the keys are read before the user list is looked for. The
    // publishing key "basic x" fails on its lower-case scheme, while the read key would have
    // failed on its base64, which shows which one is checked first.
    const std::string no_users = replaced(fixture, "authInternalUsers:\n", "");
    struct Case {
        const std::string &text;
        std::string publish;
        std::string read;
        std::string error;
    };
    const Case cases[] = {
        {no_duration, bad, bad,
         "MediaMTX template is missing expected setting: recordSegmentDuration"},
        {no_users, "basic x", bad, "Authorization keys must use the Basic scheme"},
        {fixture, bad, "Basic", "Authorization key is not valid base64"},
        {fixture, publish_key, basic_key("no colon"),
         "Authorization key must contain a username and password"},
    };
    for (const auto &[text, publish, read, error] : cases) {
        EXPECT_EQ(error_of(render(text, worked_example(), publish, read)), error)
            << publish << " / " << read;
    }
}

TEST(MediaMtxConfig, ACarriageReturnTemplatePassesTheReplacementsButNotTheUserList) {
    std::string crlf;
    for (char c : fixture) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    // The setting texts contain no line end and still match. The user list is looked for as
    // "authInternalUsers:" with the line feed right behind it, and the carriage return now stands
    // between them.
    EXPECT_EQ(error_of(render(crlf)),
              "MediaMTX template is missing internal authentication settings");
    // Only the duration line broken with CR LF: the carriage return stays after the new value.
    const std::string one_line = replaced(fixture, "# an hour\n", "# an hour\r\n");
    auto text = render(one_line);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_NE(text->find("\n  recordSegmentDuration: 10m\r\npaths:\n"), std::string::npos) << *text;
}

TEST(MediaMtxConfig, ChangesOnlyTheFirstOccurrenceOfEachText) {
    // The second pair goes in before the user list, outside the section that rendering removes, so
    // it can be seen to survive.
    const std::string twice = replaced(fixture, "authMethod: internal\n",
                                       "authMethod: internal\n# api: false\napi: false\n");
    auto text = render(twice);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_NE(text->find("\napi: true\n"), std::string::npos);
    EXPECT_NE(text->find("# api: false\napi: false\n"), std::string::npos);
    EXPECT_EQ(text->find("api: true", text->find("api: true") + 1), std::string::npos);
}

// The indentation may be a tab, nothing, or Unicode spaces such as U+00A0 and U+3000, and is
// copied byte for byte. The space after the colon is optional in the template but written in the
// result, and the old value may be empty.
TEST(MediaMtxConfig, ReplacesTheFirstDurationLineKeepingItsIndentation) {
    // Each first line is followed by a second duration line, which must stay unless the first
    // does not count.
    const std::pair<std::string, std::string> cases[] = {
        {"  recordSegmentDuration: 1h # an hour\n", "  recordSegmentDuration: 10m\n"},
        {"\trecordSegmentDuration: 1h\n", "\trecordSegmentDuration: 10m\n"},
        {"recordSegmentDuration:1h\n", "recordSegmentDuration: 10m\n"},
        {" \t \xc2\xa0\xe3\x80\x80recordSegmentDuration:\n",
         " \t \xc2\xa0\xe3\x80\x80recordSegmentDuration: 10m\n"},
    };
    // If the search ran past the first line, this 5m would become 10m.
    const std::string second = "  recordSegmentDuration: 5m\n";
    for (const auto &[line, expected] : cases) {
        const std::string text =
            replaced(fixture, "  recordSegmentDuration: 1h # an hour\n", line + second);
        auto rendered = render(text);
        ASSERT_TRUE(rendered.ok()) << rendered.error();
        EXPECT_NE(rendered->find("\n" + expected + second), std::string::npos)
            << testing::PrintToString(line) << "\n"
            << *rendered;
    }
    // A longer key name and a commented line do not count as the duration line, so each stays as
    // it is and the 5m line behind it becomes 10m.
    for (const std::string line :
         {"  recordSegmentDurationLimit: 2h\n", "  # recordSegmentDuration: 2h\n"}) {
        const std::string text =
            replaced(fixture, "  recordSegmentDuration: 1h # an hour\n", line + second);
        auto rendered = render(text);
        ASSERT_TRUE(rendered.ok()) << rendered.error();
        EXPECT_NE(rendered->find(line + "  recordSegmentDuration: 10m\n"), std::string::npos)
            << *rendered;
    }
    // The last line needs no line feed.
    std::string last = replaced(fixture, "  recordSegmentDuration: 1h # an hour\n", "");
    last += "  recordSegmentDuration: 1h";
    auto rendered = render(last);
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    EXPECT_TRUE(rendered->ends_with("\n  all_others:\n  recordSegmentDuration: 10m")) << *rendered;
}

// An earlier line may hold the found line's whole text, here a comment; only the found line
// changes, and the chosen duration is not lost to the comment.
TEST(MediaMtxConfig, ChangesTheFoundDurationLineNotAnEarlierCopyOfItsText) {
    // After its "#" this holds the found line character for character, so replacing by a search
    // for that line's text would change the comment and leave 1h in force.
    const std::string comment = "#  recordSegmentDuration: 1h # an hour, the old default\n";
    const auto with_comment = [&](const std::string &text) {
        return replaced(text, "pathDefaults:\n", comment + "pathDefaults:\n");
    };
    auto plain = render(fixture);
    auto commented = render(with_comment(fixture));
    ASSERT_TRUE(plain.ok()) << plain.error();
    ASSERT_TRUE(commented.ok()) << commented.error();
    EXPECT_EQ(*commented, with_comment(*plain));
}

TEST(MediaMtxConfig, RemovesEverythingUpToTheControlApiSeparator) {
    // Puts a heading with the same row of 47 signs but another title before the real one. The row
    // alone must not end the removal, so the Logs block goes too.
    const std::string far = replaced(fixture, separator,
                                     "\n" + std::string(47, '#') + "\n# Global settings -> Logs\n" +
                                         "logLevel: info\n" + separator.substr(1));
    auto text = render(far);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text->find("logLevel"), std::string::npos);
    EXPECT_EQ(text->find("authHTTPAddress"), std::string::npos);
    EXPECT_EQ(text->find("user: any"), std::string::npos);
    EXPECT_NE(text->find("      - action: api\n" + std::string(47, '#') +
                         "\n# Global settings -> Control API\n"),
              std::string::npos);
}

TEST(MediaMtxConfig, InsertsThePathEntryBeforeEveryCatchAllLine) {
    const std::string entry = "  orloms:\n    source: publisher\n    record: true\n"
                              "    recordPath: \"D:\\\\Media\\\\Rec/%path/%Y-%m-%d_%H-%M-%S-%f\"\n";
    // With "{}" behind it the catch-all line no longer matches. Unlike a missing setting this is
    // no error: the entry is left out and rendering succeeds.
    auto absent = render(replaced(fixture, "  all_others:\n", "  all_others: {}"));
    ASSERT_TRUE(absent.ok()) << absent.error();
    // The colon keeps this from matching "path: orloms" in the user permissions.
    EXPECT_EQ(absent->find("orloms:"), std::string::npos);
    EXPECT_TRUE(absent->ends_with("paths:\n  all_others: {}"));

    // Both catch-all lines get the entry, in contrast to the settings, where the first match alone
    // changes.
    auto twice = render(fixture + "other:\n  all_others:\n");
    ASSERT_TRUE(twice.ok()) << twice.error();
    EXPECT_TRUE(twice->ends_with("paths:\n" + entry + "  all_others:\nother:\n" + entry +
                                 "  all_others:\n"))
        << *twice;
}

TEST(MediaMtxConfig, EscapesBackslashesBeforeQuotes) {
    // Take a backslash followed by a quote: doubling the backslash first and then escaping the
    // quote gives three backslashes and a quote. In the other order the backslash added for the
    // quote would be doubled as well, giving four and a quote that ends the string early. Tabs,
    // line feeds, single quotes and non-ASCII bytes pass unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"\\\"", "\\\\\\\""},
        {"tab\tnew\nline 'single' \xc3\xa9", "tab\tnew\nline 'single' \xc3\xa9"},
    };
    for (const auto &[text, escaped] : cases) {
        EXPECT_EQ(escape_yaml_double_quoted(text), escaped) << text;
    }
}

TEST(MediaMtxConfig, WritesPortTextsAsReceivedAndEscapesUserAndPath) {
    ValidatedSettings values = worked_example();
    // The number 8889 and the text "+8889" differ, and the output has to show the text. The API
    // port has no text and is written from its number.
    values.webrtc_port = {8889, "+8889"};
    values.playback_port = {9996, "09996"};
    values.recordings_directory = path_from_utf8("D:\\A");
    auto text = render(fixture, values, basic_key("pub\\lisher:p"), basic_key("re\\ad:q"));
    ASSERT_TRUE(text.ok()) << text.error();
    for (const char *expected : {
             "webrtcAddress: :+8889\n",
             "webrtcLocalUDPAddress: :+8889\n",
             "playbackAddress: :09996\n",
             "apiAddress: 127.0.0.1:10097\n",
             "  recordPath: \"D:\\\\A/%path/%Y-%m-%d_%H-%M-%S-%f\"\n",
             "  - user: \"pub\\\\lisher\"\n",
             "  - user: \"re\\\\ad\"\n",
         }) {
        EXPECT_NE(text->find(expected), std::string::npos) << expected << "\n" << *text;
    }
}

// Keys and types MediaMTX v1.20.1 accepts, kept beside the tests.
test::MediaMtxKeys accepted_keys() {
    auto list = platform::read_file(fs::path(ORLO_TEST_DATA_DIR) / "keys-v1.20.1.txt");
    EXPECT_TRUE(list.ok()) << list.error();
    auto keys = test::read_mediamtx_keys(list ? *list : std::string());
    EXPECT_TRUE(keys.ok()) << keys.error();
    return keys ? *keys : test::MediaMtxKeys();
}

// Flattens the settings into path and value. List entries share a path such as
// authInternalUsers[].user, so their values are joined with "|" in the order they are read:
// actions read and api give read|api.
std::map<std::string, std::string> settings_of(const std::string &text) {
    auto settings = test::read_simple_yaml(text);
    EXPECT_TRUE(settings.ok()) << settings.error();
    std::map<std::string, std::string> out;
    if (settings) {
        for (const auto &setting : *settings) {
            // The right side of a compound assignment is evaluated before the left since C++17, so
            // contains sees the map before operator[] adds the path; the first value thus gets no
            // leading "|".
            out[setting.path] += (out.contains(setting.path) ? "|" : "") + setting.value;
        }
    }
    return out;
}

TEST(ShippedTemplate, IsPlainUtf8WithSingleLineFeedsAndKnownKeys) {
    auto text = read_mediamtx_template(fs::path(ORLO_RESOURCES_DIR) / "mediamtx.yml");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text->find('\r'), std::string::npos);
    EXPECT_TRUE(text->ends_with("\n"));
    auto settings = test::read_simple_yaml(*text);
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_EQ(test::mediamtx_key_problems(*settings, accepted_keys()), std::vector<std::string>());
}

TEST(ShippedTemplate, RendersTheWorkedExampleIntoSettingsMediaMtxAccepts) {
    auto text = read_mediamtx_template(fs::path(ORLO_RESOURCES_DIR) / "mediamtx.yml");
    ASSERT_TRUE(text.ok()) << text.error();
    auto rendered = render(*text);
    ASSERT_TRUE(rendered.ok()) << rendered.error();

    auto settings = test::read_simple_yaml(*rendered);
    ASSERT_TRUE(settings.ok()) << settings.error() << "\n" << *rendered;
    EXPECT_EQ(test::mediamtx_key_problems(*settings, accepted_keys()), std::vector<std::string>());

    // Each edited text landed on the setting it names.
    const std::string record_path = "\"D:\\\\Media\\\\Rec/%path/%Y-%m-%d_%H-%M-%S-%f\"";
    // Values are the raw YAML text, so quotes are part of them. Four actions face three paths
    // because the api permission has none. rtspAuthMethods and recordDeleteAfter do not occur in
    // the small fixture and are checked here on the shipped text.
    const std::map<std::string, std::string> expected = {
        {"api", "true"},
        {"apiAddress", "127.0.0.1:10097"},
        {"playback", "true"},
        {"playbackAddress", ":9996"},
        {"rtsp", "false"},
        {"rtspAuthMethods", "[basic]"},
        {"rtmp", "false"},
        {"hls", "false"},
        {"srt", "false"},
        {"moq", "false"},
        {"webrtcAddress", ":8889"},
        {"webrtcLocalUDPAddress", ":8889"},
        {"authMethod", "internal"},
        {"authInternalUsers[].user", "\"tavrin-extension-publish\"|\"tavrin-web-read\""},
        {"authInternalUsers[].pass", "\"" + publish_hash + "\"|\"" + read_hash + "\""},
        {"authInternalUsers[].ips", "[]|[]"},
        {"authInternalUsers[].permissions[].action", "publish|read|playback|api"},
        {"authInternalUsers[].permissions[].path", "orloms|orloms|orloms"},
        {"pathDefaults.record", "true"},
        {"pathDefaults.recordPath", record_path},
        {"pathDefaults.recordSegmentDuration", "10m"},
        {"pathDefaults.recordDeleteAfter", "0s"},
        {"paths.orloms.source", "publisher"},
        {"paths.orloms.record", "true"},
        {"paths.orloms.recordPath", record_path},
        {"paths.all_others", ""},
    };
    const auto actual = settings_of(*rendered);
    for (const auto &[path, value] : expected) {
        ASSERT_TRUE(actual.contains(path)) << path;
        EXPECT_EQ(actual.at(path), value) << path;
    }
    // The setting belongs under pathDefaults, where 0s is expected above; a copy at the top level
    // or under orloms must not appear.
    EXPECT_FALSE(actual.contains("recordDeleteAfter"));
    EXPECT_FALSE(actual.contains("paths.orloms.recordDeleteAfter"));
}

// Tests the checker itself: were it to accept everything, the empty problem lists expected of the
// shipped template would prove nothing.
TEST(SimpleYaml, FlagsWhatMediaMtxWouldRefuse) {
    const auto keys = accepted_keys();
    const std::pair<const char *, const char *> cases[] = {
        {"apiAdress: :9997\n", "apiAdress: \"global apiAdress\" is not a MediaMTX key"},
        {"pathDefaults:\n  recordDeleteAfter: 0\n",
         "pathDefaults.recordDeleteAfter: a duration such as 10s is due, not 0"},
        {"api: yes\n", "api: true or false is due, not yes"},
        {"authInternalUsers:\n  - user: u\n    ips:\n", "authInternalUsers[].ips: a list is due"},
        {"authInternalUsers:\n  - user: u\n    permissions:\n      - action: read\n"
         "        paths: x\n",
         "authInternalUsers[].permissions[].paths: \"permissions[] paths\" is not a MediaMTX key"},
        {"paths:\n  cam:\n    sourceX: publisher\n",
         "paths.cam.sourceX: \"path sourceX\" is not a MediaMTX key"},
    };
    for (const auto &[text, problem] : cases) {
        auto settings = test::read_simple_yaml(text);
        ASSERT_TRUE(settings.ok()) << settings.error();
        EXPECT_EQ(test::mediamtx_key_problems(*settings, keys), std::vector<std::string>{problem})
            << text;
    }
    // The reader refuses these forms rather than guessing: a carriage return, a tab in the
    // indentation, a repeated key, a comment behind a value, a second document, and a last line
    // without a line feed.
    for (const char *unreadable :
         {"a: 1\r\n", "a:\n\t b: 1\n", "a: 1\na: 2\n", "a: 1 # c\n", "a: 1\n---\nb: 2\n", "a: 1"}) {
        EXPECT_FALSE(test::read_simple_yaml(unreadable).ok()) << unreadable;
    }
}

TEST(ReadTemplate, ReportsMissingAndNonUtf8Files) {
    test::TempDir temp;
    // The file does not exist. The system's own wording between prefix and number varies by
    // platform, so it is not compared.
    const std::string missing = error_of(read_mediamtx_template(temp.path() / "mediamtx.yml"));
    EXPECT_TRUE(missing.starts_with("Could not read MediaMTX configuration: ")) << missing;
    EXPECT_TRUE(missing.ends_with(" (os error 2)")) << missing;
    // 0xE9 is an accented e in Latin-1; in UTF-8 it opens a three-byte sequence, which the colon
    // cannot continue.
    ASSERT_TRUE(platform::write_private_file(temp.path() / "latin1.yml", "caf\xe9: 1\n").ok());
    EXPECT_EQ(error_of(read_mediamtx_template(temp.path() / "latin1.yml")),
              "Could not read MediaMTX configuration: the file is not valid UTF-8 text");
    ASSERT_TRUE(platform::write_private_file(temp.path() / "ok.yml", "caf\xc3\xa9: 1\n").ok());
    auto text = read_mediamtx_template(temp.path() / "ok.yml");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "caf\xc3\xa9: 1\n");
}

TEST(BuildConfig, ValidatesThenRendersAndKeepsTheDirectoryWhenAKeyFails) {
    test::TempDir temp;
    const fs::path directory = temp.path() / "Rec";
    // Filled by position: the read key comes before the publishing key, the reverse of render. The
    // "+10097" is written back as a plain number, while "+8889" keeps its sign.
    ServerSettings settings{"+8889", "9996", "+10097", path_to_utf8(directory),
                            "10",    "10m",  read_key, publish_key};
    auto text = build_mediamtx_config(fixture, settings);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_NE(text->find("apiAddress: 127.0.0.1:10097\n"), std::string::npos);
    EXPECT_NE(text->find("webrtcAddress: :+8889\n"), std::string::npos);
    EXPECT_NE(text->find("recordPath: \"" + escape_yaml_double_quoted(path_to_utf8(directory)) +
                         "/%path/"),
              std::string::npos);

    // Removed so that its presence after the failed build shows that validation creates it before
    // the keys are read and that the failure does not undo this.
    fs::remove(directory);
    // The scheme passes and the base64 fails; webAuth below fails on its scheme. The message names
    // base64, so the publishing key is read first here too.
    settings.extensionAuth = "Basic x";
    settings.webAuth = "basic x";
    EXPECT_EQ(error_of(build_mediamtx_config(fixture, settings)),
              "Authorization key is not valid base64");
    EXPECT_TRUE(fs::is_directory(directory));

    // Template, keys and storage limit are all bad now. The storage limit is reported, so the
    // settings are validated before the template or keys are looked at.
    settings.retentionGigabytes = "0";
    settings.recordSegmentDuration = "1d";
    EXPECT_EQ(error_of(build_mediamtx_config("", settings)),
              "Recording storage limit must be at least 1 GB");
}

} // namespace
} // namespace orlo
