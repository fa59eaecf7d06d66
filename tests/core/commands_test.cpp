/*
 * Runs the backend's commands by name through Backend::invoke with JSON arguments and compares the
 * answers and error texts word for word. Side effects are read back from a recording host, which
 * keeps the events sent and the file names suggested, and from the backend's own state, the file
 * system and the autostart entry. Much of the state lives in one Backend, so a second Backend
 * stands for a new run of the application. The log line numbers are shared by the whole process,
 * so tests compare them relative to each other. The last tests call the settings decoders and text
 * helpers directly.
 */
#include "common/utf8_path.h"
#include "core/commands.h"
#include "core/events.h"
#include "core/log_file.h"
#include "platform/autostart.h"
#include "support/nul_path.h"
#include "support/recording_host.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <regex>
#include <sstream>

namespace orlo {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so flags, marks and recorded events start afresh,
// while the log numbering carries on from test to test.
class CommandsTest : public ::testing::Test {
  protected:
    // Must stay declared above backend: members are initialised in the order of declaration, and
    // backend is built from this pointer.
    std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
    Backend backend{host};

    // Returns the error text of a call that has to fail. If the call succeeds, the test is marked
    // as failed but goes on with an empty string, because a successful result has no error to
    // read.
    std::string error_of(std::string_view command, const json &args) {
        auto result = backend.invoke(command, args);
        EXPECT_FALSE(result.ok()) << "unexpected success: " << (result ? result->dump() : "");
        return result ? std::string() : result.error();
    }
    // Takes the lock anew on each call and releases it at the end of the statement. The slot must
    // not be poisoned, since the lock is dereferenced without a check.
    bool minimize_flag() { return **backend.state().minimize_to_tray->lock(); }
};

TEST_F(CommandsTest, UnknownCommandIsRefusedByTheBridge) {
    EXPECT_EQ(error_of("format_disk", json::object()), "command format_disk not found");
    EXPECT_TRUE(host->events().empty());
}

TEST_F(CommandsTest, ServerStatusAnswersStoppedWithAnyEmptyArgumentForm) {
    // A default-constructed json is null too, so the first two forms hold the same value; the
    // third is an object without members.
    for (const json &args : {json(), json(nullptr), json::object()}) {
        auto result = backend.invoke("server_status", args);
        ASSERT_TRUE(result.ok());
        // The comparison is on the dumped text, so the order of the members is part of what is
        // checked, not just their values.
        EXPECT_EQ(result->dump(), R"({"running":false,"settings":null,"restarting":false})");
    }
}

TEST_F(CommandsTest, ServerStatusReadsAPoisonedChildSlotAsStopped) {
    // A slot that can no longer be locked must not turn the status query into an error; it gives
    // the same answer as a slot without a child.
    backend.state().child->poison();
    auto result = backend.invoke("server_status", json());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->dump(), R"({"running":false,"settings":null,"restarting":false})");
}

TEST_F(CommandsTest, SetMinimizeToTrayStoresTheFlag) {
    auto result = backend.invoke("set_minimize_to_tray", json{{"enabled", true}});
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->is_null());
    EXPECT_TRUE(minimize_flag());
    // The extra member x is ignored rather than refused.
    ASSERT_TRUE(backend.invoke("set_minimize_to_tray", json{{"enabled", false}, {"x", 1}}).ok());
    EXPECT_FALSE(minimize_flag());
}

// Arguments refused, in the decoder's words where it refuses them, before a body changes or asks
// anything.
TEST_F(CommandsTest, BadArgumentsAreRefusedBeforeTheBodyRuns) {
    // Starts from true, so that a refused call which fell back to false would show in the check at
    // the end.
    ASSERT_TRUE(backend.invoke("set_minimize_to_tray", json{{"enabled", true}}).ok());
    // Counted after the successful call above, so that only events from the refused calls could
    // change the number.
    const std::size_t events_before = host->events().size();
    const auto invalid = [](const std::string &command, const std::string &key,
                            const std::string &why) {
        return "invalid args `" + key + "` for command `" + command + "`: " + why;
    };
    // A missing key is reported inside the general form, so the command and key appear twice: for
    // save_log and text the result is "invalid args `text` for command `save_log`: command
    // save_log missing required key text".
    const auto missing = [&](const std::string &command, const std::string &key) {
        return invalid(command, key, "command " + command + " missing required key " + key);
    };
    struct Refused {
        std::string command;
        json args;
        std::string error;
    };
    // Values are not converted: the string "true" and the number 1 are no booleans. Null as the
    // whole argument counts as a missing key, but null under a key that is there is a wrong type.
    // The kind "warning" is a proper string outside the two allowed values, so it passes the
    // decoder and gets the command's own message without the "invalid args" prefix.
    const std::vector<Refused> refused = {
        {"set_minimize_to_tray", json{{"enabled", "true"}},
         invalid("set_minimize_to_tray", "enabled",
                 "invalid type: string \"true\", expected a boolean")},
        {"set_minimize_to_tray", json{{"enabled", 1}},
         invalid("set_minimize_to_tray", "enabled",
                 "invalid type: integer `1`, expected a boolean")},
        {"set_minimize_to_tray", json::object(), missing("set_minimize_to_tray", "enabled")},
        {"set_minimize_to_tray", json(), missing("set_minimize_to_tray", "enabled")},
        {"set_auto_restart", json{{"enabled", "false"}},
         invalid("set_auto_restart", "enabled",
                 "invalid type: string \"false\", expected a boolean")},
        {"set_auto_restart", json::object(), missing("set_auto_restart", "enabled")},
        {"set_stream_alerts", json{{"enabled", "true"}},
         invalid("set_stream_alerts", "enabled",
                 "invalid type: string \"true\", expected a boolean")},
        {"set_stream_alerts", json(), missing("set_stream_alerts", "enabled")},
        {"save_log", json{{"text", 7}},
         invalid("save_log", "text", "invalid type: integer `7`, expected a string")},
        {"save_log", json::object(), missing("save_log", "text")},
        {"keep_log_line", json{{"message", "x"}, {"kind", "warning"}},
         R"(Log line kind must be "notice" or "error")"},
        {"keep_log_line", json{{"message", "x"}, {"kind", 1}},
         invalid("keep_log_line", "kind", "invalid type: integer `1`, expected a string")},
        {"keep_log_line", json{{"message", "x"}}, missing("keep_log_line", "kind")},
        {"keep_log_line", json{{"message", nullptr}, {"kind", "notice"}},
         invalid("keep_log_line", "message", "invalid type: null, expected a string")},
    };
    for (const auto &[command, args, error] : refused) {
        EXPECT_EQ(error_of(command, args), error) << command << " " << args.dump();
    }
    EXPECT_TRUE(minimize_flag()) << "the flag is kept";
    EXPECT_TRUE(host->suggested_save_names().empty()) << "no one is asked where to save";
    EXPECT_EQ(host->events().size(), events_before) << "no line is kept";
}

// The argument is valid, so the call gets past decoding and fails when it needs the flag's lock.
// Unlike server_status, a setter cannot answer as if nothing were wrong, because the value was not
// stored.
TEST_F(CommandsTest, SetMinimizeToTrayOnAPoisonedFlag) {
    backend.state().minimize_to_tray->poison();
    EXPECT_EQ(error_of("set_minimize_to_tray", json{{"enabled", true}}),
              "Process state is unavailable");
}

// The listing would open the text only up to the NUL and then descend into that same folder
// without end. Nothing may be listed, measured or labelled.
TEST_F(CommandsTest, StorageStatusRefusesANulInTheOutputDirectory) {
    test::TempDir temp;
    // A real folder with a file in it, so that a listing which stopped reading the path at the NUL
    // would have something to find.
    std::filesystem::create_directories(temp.path() / "orloms");
    std::ofstream(temp.path() / "orloms" / "a.mp4") << "not measured";
    // The recorder is put in the slot of the tray's storage item, so a label set during the call
    // would appear in its texts.
    auto tray = std::make_shared<test::RecordingTrayItem>();
    **backend.state().tray_storage_item->lock() = tray;
    const json settings = {{"outputDirectory", test::text_with_nul(temp.path())},
                           {"retentionGigabytes", "10"}};
    EXPECT_EQ(error_of("storage_status", json{{"settings", settings}}),
              "Could not resolve output directory: " + test::invalid_argument_text());
    EXPECT_TRUE(tray->texts().empty());
}

// Reads in binary mode, so that a converted line end is not hidden by converting it back. A file
// that cannot be opened reads as an empty string, so callers compare with text that is not empty.
std::string file_text(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The chosen file gets the text byte for byte, also over a longer file that was there.
TEST_F(CommandsTest, SaveLogWritesTheTextWhereTheUserChose) {
    test::TempDir temp;
    const auto path = temp.path() / "server log.txt";
    // The temporary stream closes at the end of the statement, so the 5000 bytes are in the file
    // before the save. If the save did not truncate, their tail would follow the new text.
    std::ofstream(path, std::ios::binary) << std::string(5000, 'o');
    host->set_save_path(std::optional<std::filesystem::path>(path));
    // Bare line feeds and multi-byte UTF-8 characters would expose a text-mode write or a change
    // of encoding.
    const std::string text =
        "14:05:09 MediaMTX process started.\n14:05:10 caf\xc3\xa9 \xe2\x80\xa2\n";
    auto saved = backend.invoke("save_log", json{{"text", text}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    // The answer is the chosen path as a UTF-8 string, whatever encoding the system uses for its
    // own paths.
    EXPECT_EQ(*saved, nlohmann::ordered_json(path_to_utf8(path)));
    EXPECT_EQ(file_text(path), text);
    const auto names = host->suggested_save_names();
    ASSERT_EQ(names.size(), 1U);
    // The name carries the current time, so only its shape can be checked here; regex_match has to
    // cover the whole name. LogFileName checks the digits against a fixed time.
    EXPECT_TRUE(std::regex_match(
        names[0], std::regex(R"(orlo-media-server-log-\d{4}-\d{2}-\d{2}-\d{6}\.txt)")))
        << names[0];
}

// The folder a cancelled save would most likely land in is the one saved to last, or the
// working folder for the suggested name alone: the test folder is both.
TEST_F(CommandsTest, SaveLogAnswersNullWhenCancelledAndWritesNothing) {
    test::TempDir temp;
    const auto earlier = temp.path() / "earlier.txt";
    host->set_save_path(std::optional<std::filesystem::path>(earlier));
    ASSERT_TRUE(backend.invoke("save_log", json{{"text", "earlier"}}).ok());
    // Has to be read before the change below, as it is the folder to go back to.
    const auto working_folder = std::filesystem::current_path();
    std::filesystem::current_path(temp.path());

    // The host's answer has three forms: a path for a chosen file, an empty optional for a
    // cancelled dialog, and an error when asking itself fails. Cancelling is a success with null,
    // not an error.
    host->set_save_path(std::optional<std::filesystem::path>());
    auto saved = backend.invoke("save_log", json{{"text", "kept"}});
    // The working folder belongs to the whole process, so it is put back before the next assertion
    // that could leave the test early.
    std::filesystem::current_path(working_folder);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(saved->is_null());
    EXPECT_EQ(host->suggested_save_names().size(), 2U) << "the user was asked";
    std::vector<std::filesystem::path> entries;
    for (const auto &entry : std::filesystem::directory_iterator(temp.path())) {
        entries.push_back(entry.path());
    }
    // Comparing the full listing catches a stray file under any name, and the check after it
    // catches an overwrite of the earlier one.
    EXPECT_EQ(entries, std::vector<std::filesystem::path>{earlier});
    EXPECT_EQ(file_text(earlier), "earlier");
}

TEST_F(CommandsTest, SaveLogFailuresSayWhy) {
    test::TempDir temp;
    // The parent folder is never created, so opening the file fails. The save must report that and
    // not create the folder itself.
    host->set_save_path(std::optional<std::filesystem::path>(temp.path() / "gone" / "log.txt"));
    // The system's own words for the missing folder, which differ between systems.
    EXPECT_TRUE(std::regex_match(error_of("save_log", json{{"text", "x"}}),
                                 std::regex(R"(Could not save the log: .+ \(os error \d+\))")));
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "gone"));

    // Here the host fails before there is a path. Its message gets the same prefix, but no system
    // error number follows.
    host->set_save_path(make_error("Saving is not available here"));
    EXPECT_EQ(error_of("save_log", json{{"text", "x"}}),
              "Could not save the log: Saving is not available here");
    // Both failures came after the question, so each call asked once.
    EXPECT_EQ(host->suggested_save_names().size(), 2U);
}

TEST_F(CommandsTest, KeepLogLineSendsThePageLineBackAsALogEvent) {
    // Kept as MediaMTX's lines are, under the same event, so that later windows get it too.
    for (const char *kind : {"notice", "error"}) {
        auto kept =
            backend.invoke("keep_log_line", json{{"message", "Keys rotated"}, {"kind", kind}});
        ASSERT_TRUE(kept.ok()) << kept.error();
        EXPECT_TRUE(kept->is_null());
        const auto events = host->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "mediamtx-log");
        // The kept line is the newest in the process at this point, so last_log_seq gives its
        // number. With number 7 the notice reads {"message":"Keys
        // rotated","kind":"notice","seq":7}.
        EXPECT_EQ(events.back().payload.dump(),
                  std::string(R"({"message":"Keys rotated","kind":")") + kind + R"(","seq":)" +
                      std::to_string(last_log_seq()) + "}");
    }
}

TEST_F(CommandsTest, LogLinesAreNumberedInTheOrderTheyAreMadeAcrossBackends) {
    // One numbering for the process: a second backend's lines come after the first's.
    auto other_host = std::make_shared<test::RecordingHost>();
    Backend other{other_host};
    // A failed ASSERT leaves just this lambda and not the test; the size checks below then stop
    // the test if a line is missing.
    const auto keep = [](Backend &to, const char *message) {
        ASSERT_TRUE(
            to.invoke("keep_log_line", json{{"message", message}, {"kind", "notice"}}).ok());
    };
    keep(backend, "one");
    keep(other, "two");
    keep(backend, "three");
    const auto seq_of = [](const test::RecordedEvent &event) {
        return event.payload.at("seq").get<std::uint64_t>();
    };
    const auto mine = host->events();
    const auto theirs = other_host->events();
    ASSERT_EQ(mine.size(), 2U);
    ASSERT_EQ(theirs.size(), 1U);
    // Only distances are compared, because earlier tests in the same process may have used up
    // numbers. If "one" gets 41, then "two" in the other backend gets 42 and "three" gets 43.
    EXPECT_EQ(seq_of(theirs[0]), seq_of(mine[0]) + 1);
    EXPECT_EQ(seq_of(mine[1]), seq_of(mine[0]) + 2);
    EXPECT_EQ(last_log_seq(), seq_of(mine[1]));
}

TEST_F(CommandsTest, ClearLogKeepsTheHighestMarkUpToTheNewestLine) {
    // A backend of a new run has no mark.
    EXPECT_EQ(backend.invoke("log_cleared_through", json())->dump(), "0");
    // Three lines are kept first, so that newest - 2 below cannot wrap around in unsigned
    // arithmetic.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(
            backend.invoke("keep_log_line", json{{"message", "x"}, {"kind", "notice"}}).ok());
    }
    const std::uint64_t newest = last_log_seq();
    struct Step {
        json through;
        std::uint64_t mark;
    };
    // The steps build on each other, as the mark stays between calls. The new mark is the larger
    // of the old mark and the request, with the request capped at the newest line. With newest at
    // 10, asking for 9 gives 9, then 8 and 0 leave it at 9, and 1010 and the largest 64-bit value
    // both give 10.
    const std::vector<Step> steps = {
        {newest - 1, newest - 1},
        {newest - 2, newest - 1}, // a mark never moves back
        {0, newest - 1},
        {newest + 1000, newest}, // a line still to come is never hidden
        {std::numeric_limits<std::uint64_t>::max(), newest},
    };
    for (const auto &[through, mark] : steps) {
        auto answer = backend.invoke("clear_log", json{{"through", through}});
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->dump(), std::to_string(mark)) << through;
        // Asking for the mark separately shows that clear_log stored the value it answered with.
        EXPECT_EQ(backend.invoke("log_cleared_through", json())->dump(), std::to_string(mark));
    }
    // Even after the request for the largest possible number, the next line lies above the mark
    // and so stays visible.
    ASSERT_TRUE(backend.invoke("keep_log_line", json{{"message", "x"}, {"kind", "notice"}}).ok());
    EXPECT_GT(host->events().back().payload.at("seq").get<std::uint64_t>(), newest);

    const std::string prefix = "invalid args `through` for command `clear_log`: ";
    const std::vector<std::pair<json, std::string>> refused = {
        {json::object(), prefix + "command clear_log missing required key through"},
        {json{{"through", -1}},
         prefix + "invalid type: integer `-1`, expected a non-negative integer"},
        {json{{"through", 2.5}},
         prefix + "invalid type: floating point `2.5`, expected a non-negative integer"},
        {json{{"through", "7"}},
         prefix + R"(invalid type: string "7", expected a non-negative integer)"},
    };
    // Negative, fractional and quoted numbers are refused rather than rounded or converted, and
    // the check after the loop shows that none of them moved the mark.
    for (const auto &[args, error] : refused) {
        EXPECT_EQ(error_of("clear_log", args), error) << args.dump();
    }
    EXPECT_EQ(backend.invoke("log_cleared_through", json())->dump(), std::to_string(newest));
    // Another backend, as in the next run of the application, starts without the mark.
    Backend next{std::make_shared<test::RecordingHost>()};
    EXPECT_EQ(next.invoke("log_cleared_through", json())->dump(), "0");
}

TEST(LogFileName, LocalTimeWithZeroPadding) {
    std::tm local{};
    // In std::tm the year counts from 1900 and the month from 0, so month 2 is March and appears
    // as 03 in the name.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 1;
    local.tm_hour = 4;
    local.tm_min = 5;
    local.tm_sec = 9;
    EXPECT_EQ(suggested_log_file_name(local), "orlo-media-server-log-2026-03-01-040509.txt");
}

TEST_F(CommandsTest, OnlyTheFirstLoadOfARunMayStartTheServer) {
    EXPECT_EQ(backend.invoke("claim_start_on_open", json())->dump(), "true");
    // A reload, or a window opened again later in the same run.
    EXPECT_EQ(backend.invoke("claim_start_on_open", json())->dump(), "false");
    EXPECT_EQ(backend.invoke("claim_start_on_open", json::object())->dump(), "false");
    // The host is the same but the Backend is new, so the claim is held by the Backend and ends
    // with it.
    Backend next_run(host);
    EXPECT_EQ(next_run.invoke("claim_start_on_open", json())->dump(), "true");
}

TEST(StartOnLogin, TheCommandsWriteReadAndRemoveTheEntryForThisProgram) {
    test::TempDir temp;
    test::ScopedEnv env;
    // Set before the first read of the entry, so that on systems which keep autostart entries
    // under the XDG configuration folder all reads and writes stay in the test folder.
    env.set("XDG_CONFIG_HOME", (temp.path() / "config").string());
    // The user's own entry (on Windows the Run value is shared) is put back afterwards.
    const auto saved = *platform::read_autostart_entry();

    const auto program = temp.path() / "bin" / "orlo-media-server";
    auto host = std::make_shared<test::RecordingHost>();
    // The options give the backend this path as its own program; the entry is written with it and
    // later compared with it. No file is created there.
    Backend backend(host, {}, BackendOptions{nullptr, program, {}});
    auto ask = [&] { return backend.invoke("start_on_login", json())->dump(); };
    // Turned off first, so that the "false" below does not depend on an entry the user already
    // had. Turning off without an entry is a success too.
    ASSERT_TRUE(backend.invoke("set_start_on_login", json{{"enabled", false}}).ok());
    EXPECT_EQ(ask(), "false");

    ASSERT_TRUE(backend.invoke("set_start_on_login", json{{"enabled", true}}).ok());
    EXPECT_EQ(*platform::read_autostart_entry(), program);
    EXPECT_EQ(ask(), "true");

    // An entry for another copy of the program is not this program's.
    ASSERT_TRUE(platform::write_autostart_entry(temp.path() / "old" / "orlo-media-server").ok());
    EXPECT_EQ(ask(), "false");

    for (const json &bad : {json::object(), json{{"enabled", "true"}}, json{{"enabled", 1}}}) {
        EXPECT_FALSE(backend.invoke("set_start_on_login", bad).ok()) << bad.dump();
    }
    // The refused calls neither removed the other copy's entry nor replaced it with this
    // program's.
    EXPECT_EQ(*platform::read_autostart_entry(), temp.path() / "old" / "orlo-media-server");

    // The entry still names the other copy here, and turning off removes it all the same.
    ASSERT_TRUE(backend.invoke("set_start_on_login", json{{"enabled", false}}).ok());
    EXPECT_EQ(*platform::read_autostart_entry(), std::nullopt);
    EXPECT_EQ(ask(), "false");

    // Without an earlier entry there is nothing to write back, as the entry was just removed.
    if (saved) {
        EXPECT_TRUE(platform::write_autostart_entry(*saved).ok());
    }
}

TEST(SettingsDecoding, ServerSettingsObjectArrayAndFailures) {
    // Holds the eight members of ServerSettings and one more, minimizeToTray, which the decoder
    // ignores.
    const json full = {{"webrtcPort", "8889"},        {"playbackPort", "9996"},
                       {"controlApiPort", "10097"},   {"outputDirectory", "~/Videos"},
                       {"retentionGigabytes", "10"},  {"recordSegmentDuration", "10m"},
                       {"webAuth", "Basic d2ViOnB3"}, {"extensionAuth", "Basic ZXh0OnB3"},
                       {"minimizeToTray", true}};
    auto decoded = decode_server_settings(full);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->controlApiPort, "10097");
    EXPECT_EQ(decoded->extensionAuth, "Basic ZXh0OnB3");
    // The running settings leave out webAuth and extensionAuth, so the two keys do not appear in
    // the JSON made from them.
    EXPECT_EQ(RunningSettings::from(*decoded).to_json().dump(),
              R"({"webrtcPort":"8889","playbackPort":"9996","controlApiPort":"10097",)"
              R"("outputDirectory":"~/Videos","retentionGigabytes":"10",)"
              R"("recordSegmentDuration":"10m"})");

    // An array is read by position in the order of the fields, so "1" becomes webrtcPort and "8"
    // extensionAuth. It needs exactly eight elements; the case with two is refused below.
    auto array = decode_server_settings(json{"1", "2", "3", "4", "5", "6", "7", "8"});
    ASSERT_TRUE(array.ok());
    EXPECT_EQ(array->webrtcPort, "1");
    EXPECT_EQ(array->extensionAuth, "8");

    struct Case {
        json value;
        std::string message;
    };
    json number_port = full;
    number_port["webrtcPort"] = 8889;
    json two_missing = full;
    // Two members are removed, but the error names just playbackPort, which comes before webAuth
    // in the order of the fields.
    two_missing.erase("webAuth");
    two_missing.erase("playbackPort");
    // The last case lacks seven members as well, yet the null is what gets reported: a member that
    // is there with a wrong type is refused before missing ones are looked for.
    const std::vector<Case> cases = {
        {number_port, "invalid type: integer `8889`, expected a string"},
        {two_missing, "missing field `playbackPort`"},
        {json{"1", "2"}, "invalid length 2, expected struct ServerSettings with 8 elements"},
        {json{"1", "2", "3", "4", "5", "6", "7", 8},
         "invalid type: integer `8`, expected a string"},
        {json("8889"), "invalid type: string \"8889\", expected struct ServerSettings"},
        {json{{"webrtcPort", nullptr}}, "invalid type: null, expected a string"},
    };
    for (const auto &c : cases) {
        auto result = decode_server_settings(c.value);
        ASSERT_FALSE(result.ok()) << c.value.dump();
        EXPECT_EQ(result.error(), c.message) << c.value.dump();
    }
}

TEST(SettingsDecoding, StorageSettingsReportsTheFirstMissingMember) {
    EXPECT_EQ(decode_storage_settings(json::object()).error(), "missing field `outputDirectory`");
    EXPECT_EQ(decode_storage_settings(json{{"outputDirectory", "x"}}).error(),
              "missing field `retentionGigabytes`");
    // Two plain strings in braces make a JSON array, not an object, so this pair is read by
    // position.
    auto pair = decode_storage_settings(json{"dir", "10"});
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(pair->outputDirectory, "dir");
    EXPECT_EQ(pair->retentionGigabytes, "10");
}

TEST(ExitCodeText, DecimalUnlessTheTopBitIsSet) {
    EXPECT_EQ(exit_code_text(0), "exit code: 0");
    EXPECT_EQ(exit_code_text(1), "exit code: 1");
    // The largest value without the top bit is the last one written in decimal; one more,
    // 0x80000000, is written in hexadecimal.
    EXPECT_EQ(exit_code_text(0x7fffffffU), "exit code: 2147483647");
    EXPECT_EQ(exit_code_text(0xc0000005U), "exit code: 0xc0000005");
    EXPECT_EQ(exit_code_text(0x80000000U), "exit code: 0x80000000");
}

} // namespace
} // namespace orlo
