#include "common/utf8_path.h"
#include "core/commands.h"
#include "core/log_file.h"
#include "platform/autostart.h"
#include "support/nul_path.h"
#include "support/recording_host.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace orlo {
namespace {

using nlohmann::json;

class CommandsTest : public ::testing::Test {
  protected:
    std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
    Backend backend{host};

    std::string error_of(std::string_view command, const json &args) {
        auto result = backend.invoke(command, args);
        EXPECT_FALSE(result.ok()) << "unexpected success: " << (result ? result->dump() : "");
        return result ? std::string() : result.error();
    }
    bool minimize_flag() { return **backend.state().minimize_to_tray->lock(); }
};

TEST_F(CommandsTest, UnknownCommandIsRefusedByTheBridge) {
    EXPECT_EQ(error_of("format_disk", json::object()), "command format_disk not found");
    EXPECT_TRUE(host->events().empty());
}

TEST_F(CommandsTest, ServerStatusAnswersStoppedWithAnyEmptyArgumentForm) {
    for (const json &args : {json(), json(nullptr), json::object()}) {
        auto result = backend.invoke("server_status", args);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result->dump(), R"({"running":false,"settings":null,"restarting":false})");
    }
}

TEST_F(CommandsTest, ServerStatusReadsAPoisonedChildSlotAsStopped) {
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
    ASSERT_TRUE(backend.invoke("set_minimize_to_tray", json{{"enabled", false}, {"x", 1}}).ok());
    EXPECT_FALSE(minimize_flag());
}

TEST_F(CommandsTest, SetMinimizeToTrayRefusesBadArgumentsAndKeepsTheFlag) {
    ASSERT_TRUE(backend.invoke("set_minimize_to_tray", json{{"enabled", true}}).ok());
    const std::string prefix = "invalid args `enabled` for command `set_minimize_to_tray`: ";
    EXPECT_EQ(error_of("set_minimize_to_tray", json{{"enabled", "true"}}),
              prefix + "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(error_of("set_minimize_to_tray", json{{"enabled", 1}}),
              prefix + "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(error_of("set_minimize_to_tray", json::object()),
              prefix + "command set_minimize_to_tray missing required key enabled");
    EXPECT_EQ(error_of("set_minimize_to_tray", json()),
              prefix + "command set_minimize_to_tray missing required key enabled");
    EXPECT_TRUE(minimize_flag());
}

TEST_F(CommandsTest, SetMinimizeToTrayOnAPoisonedFlag) {
    backend.state().minimize_to_tray->poison();
    EXPECT_EQ(error_of("set_minimize_to_tray", json{{"enabled", true}}),
              "Process state is unavailable");
}

// The listing would open the text only up to the NUL and then descend into that same folder
// without end. Nothing may be listed, measured or labelled.
TEST_F(CommandsTest, StorageStatusRefusesANulInTheOutputDirectory) {
    test::TempDir temp;
    std::filesystem::create_directories(temp.path() / "orloms");
    std::ofstream(temp.path() / "orloms" / "a.mp4") << "not measured";
    auto tray = std::make_shared<test::RecordingTrayItem>();
    **backend.state().tray_storage_item->lock() = tray;
    const json settings = {{"outputDirectory", test::text_with_nul(temp.path())},
                           {"retentionGigabytes", "10"}};
    EXPECT_EQ(error_of("storage_status", json{{"settings", settings}}),
              "Could not resolve output directory: " + test::invalid_argument_text());
    EXPECT_TRUE(tray->texts().empty());
}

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
    std::ofstream(path, std::ios::binary) << std::string(5000, 'o');
    host->set_save_path(std::optional<std::filesystem::path>(path));
    const std::string text =
        "14:05:09 MediaMTX process started.\n14:05:10 caf\xc3\xa9 \xe2\x80\xa2\n";
    auto saved = backend.invoke("save_log", json{{"text", text}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, nlohmann::ordered_json(path_to_utf8(path)));
    EXPECT_EQ(file_text(path), text);
    const auto names = host->suggested_save_names();
    ASSERT_EQ(names.size(), 1U);
    EXPECT_TRUE(std::regex_match(
        names[0], std::regex(R"(orlo-media-server-log-\d{4}-\d{2}-\d{2}-\d{6}\.txt)")))
        << names[0];
}

TEST_F(CommandsTest, SaveLogAnswersNullWhenCancelledAndWritesNothing) {
    test::TempDir temp;
    auto saved = backend.invoke("save_log", json{{"text", "kept"}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(saved->is_null());
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST_F(CommandsTest, SaveLogFailuresSayWhy) {
    test::TempDir temp;
    host->set_save_path(std::optional<std::filesystem::path>(temp.path() / "gone" / "log.txt"));
    // The system's own words for the missing folder, which differ between systems.
    EXPECT_TRUE(std::regex_match(error_of("save_log", json{{"text", "x"}}),
                                 std::regex(R"(Could not save the log: .+ \(os error \d+\))")));
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "gone"));

    host->set_save_path(make_error("Saving is not available here"));
    EXPECT_EQ(error_of("save_log", json{{"text", "x"}}),
              "Could not save the log: Saving is not available here");

    const std::string prefix = "invalid args `text` for command `save_log`: ";
    EXPECT_EQ(error_of("save_log", json{{"text", 7}}),
              prefix + "invalid type: integer `7`, expected a string");
    EXPECT_EQ(error_of("save_log", json::object()),
              prefix + "command save_log missing required key text");
    EXPECT_EQ(host->suggested_save_names().size(), 2U) << "bad arguments ask nobody";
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
        EXPECT_EQ(events.back().payload.dump(),
                  std::string(R"({"message":"Keys rotated","kind":")") + kind + "\"}");
    }
    const std::size_t events_before = host->events().size();
    const std::string prefix = "invalid args `kind` for command `keep_log_line`: ";
    struct Refused {
        json args;
        std::string error;
    };
    const std::vector<Refused> refused = {
        {json{{"message", "x"}, {"kind", "warning"}},
         R"(Log line kind must be "notice" or "error")"},
        {json{{"message", "x"}, {"kind", 1}},
         prefix + "invalid type: integer `1`, expected a string"},
        {json{{"message", "x"}}, prefix + "command keep_log_line missing required key kind"},
        {json{{"message", nullptr}, {"kind", "notice"}},
         "invalid args `message` for command `keep_log_line`: invalid type: null, expected a "
         "string"},
    };
    for (const auto &[args, error] : refused) {
        EXPECT_EQ(error_of("keep_log_line", args), error) << args.dump();
    }
    EXPECT_EQ(host->events().size(), events_before) << "a refused line is not kept";
}

TEST(LogFileName, LocalTimeWithZeroPadding) {
    std::tm local{};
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
    Backend next_run(host);
    EXPECT_EQ(next_run.invoke("claim_start_on_open", json())->dump(), "true");
}

TEST(StartOnLogin, TheCommandsWriteReadAndRemoveTheEntryForThisProgram) {
    test::TempDir temp;
    test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (temp.path() / "config").string());
    // The user's own entry (on Windows the Run value is shared) is put back afterwards.
    const auto saved = *platform::read_autostart_entry();

    const auto program = temp.path() / "bin" / "orlo-media-server";
    auto host = std::make_shared<test::RecordingHost>();
    Backend backend(host, {}, BackendOptions{nullptr, program, {}});
    auto ask = [&] { return backend.invoke("start_on_login", json())->dump(); };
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
    EXPECT_EQ(*platform::read_autostart_entry(), temp.path() / "old" / "orlo-media-server");

    ASSERT_TRUE(backend.invoke("set_start_on_login", json{{"enabled", false}}).ok());
    EXPECT_EQ(*platform::read_autostart_entry(), std::nullopt);
    EXPECT_EQ(ask(), "false");

    if (saved) {
        EXPECT_TRUE(platform::write_autostart_entry(*saved).ok());
    }
}

TEST(SettingsDecoding, ServerSettingsObjectArrayAndFailures) {
    const json full = {{"webrtcPort", "8889"},        {"playbackPort", "9996"},
                       {"controlApiPort", "10097"},   {"outputDirectory", "~/Videos"},
                       {"retentionGigabytes", "10"},  {"recordSegmentDuration", "10m"},
                       {"webAuth", "Basic d2ViOnB3"}, {"extensionAuth", "Basic ZXh0OnB3"},
                       {"minimizeToTray", true}};
    auto decoded = decode_server_settings(full);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->controlApiPort, "10097");
    EXPECT_EQ(decoded->extensionAuth, "Basic ZXh0OnB3");
    EXPECT_EQ(RunningSettings::from(*decoded).to_json().dump(),
              R"({"webrtcPort":"8889","playbackPort":"9996","controlApiPort":"10097",)"
              R"("outputDirectory":"~/Videos","retentionGigabytes":"10",)"
              R"("recordSegmentDuration":"10m"})");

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
    two_missing.erase("webAuth");
    two_missing.erase("playbackPort");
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
    auto pair = decode_storage_settings(json{"dir", "10"});
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(pair->outputDirectory, "dir");
    EXPECT_EQ(pair->retentionGigabytes, "10");
}

TEST(ExitCodeText, DecimalUnlessTheTopBitIsSet) {
    EXPECT_EQ(exit_code_text(0), "exit code: 0");
    EXPECT_EQ(exit_code_text(1), "exit code: 1");
    EXPECT_EQ(exit_code_text(0x7fffffffU), "exit code: 2147483647");
    EXPECT_EQ(exit_code_text(0xc0000005U), "exit code: 0xc0000005");
    EXPECT_EQ(exit_code_text(0x80000000U), "exit code: 0x80000000");
}

} // namespace
} // namespace orlo
