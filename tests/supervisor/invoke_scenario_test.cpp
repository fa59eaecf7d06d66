// Whole server runs through orlo-invoke: the real core in its own process, the MediaMTX
// stand-in as its child.

#include "support/mediamtx_fixture.h"
#include "support/scoped_env.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <sys/types.h>
#endif

namespace orlo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class InvokeScenario : public ::testing::Test {
  protected:
    // Runs orlo-invoke over the given input lines and returns its output lines.
    std::vector<json> run(const std::vector<json> &input) {
        const auto in_path = resources.root() / "in.jsonl";
        const auto out_path = resources.root() / "out.jsonl";
        {
            std::ofstream in(in_path, std::ios::binary);
            for (const auto &line : input) {
                in << line.dump() << "\n";
            }
        }
        std::string command = std::string("\"") + ORLO_INVOKE_PROGRAM + "\" --resources \"" +
                              resources.resources().string() + "\" < \"" + in_path.string() +
                              "\" > \"" + out_path.string() + "\"";
#ifdef _WIN32
        // cmd.exe drops the first and the last quote of a line holding more than two; an extra
        // pair around the whole line keeps ours.
        command = "\"" + command + "\"";
#endif
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::vector<json> lines;
        std::ifstream out(out_path, std::ios::binary);
        for (std::string line; std::getline(out, line);) {
            json parsed = json::parse(line);
            // A log line's number is checked where lines are numbered; here lines are compared
            // by what they say.
            if (parsed.contains("payload") && parsed["payload"].is_object()) {
                parsed["payload"].erase("seq");
            }
            lines.push_back(std::move(parsed));
        }
        return lines;
    }

    json start() const {
        return {{"invoke", "start_server"}, {"args", {{"settings", resources.settings()}}}};
    }

    static json log(const std::string &message, const std::string &kind) {
        return {{"event", "mediamtx-log"}, {"payload", {{"message", message}, {"kind", kind}}}};
    }
    static json state(bool running) { return {{"event", "mediamtx-state"}, {"payload", running}}; }
    // An input line that waits for this event line, at most `limit`.
    static json wait_until(const json &event, std::chrono::milliseconds limit = 30s) {
        return {{"wait", limit.count()}, {"until", event}};
    }
    static std::ptrdiff_t position(const std::vector<json> &lines, const json &line) {
        auto found = std::find(lines.begin(), lines.end(), line);
        return found == lines.end() ? -1 : found - lines.begin();
    }

    test::MediaMtxResources resources;
};

TEST_F(InvokeScenario, StartRunAndStop) {
    // The stand-in writes its first lines at once, so they all reach the log even when the
    // stop comes right after the first.
    const auto lines = run({start(),
                            wait_until(log("INF MediaMTX v1.20.1 (stand-in)", "notice")),
                            {{"invoke", "stop_server"}}});

    const json ok = {{"ok", nullptr}};
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ok), 2) << json(lines).dump(1);
    // The stand-in's output and the tray label come from other threads and may fall between
    // the panel's own lines, which follow each other.
    std::vector<json> own;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(own), [](const json &line) {
        const bool server_output =
            line.contains("payload") && line["payload"].is_object() &&
            line["payload"]["message"].get<std::string>().rfind("INF ", 0) == 0;
        return !server_output && !line.contains("tray") && !line.contains("status");
    });
    const auto started = position(own, log("MediaMTX process started.", "notice"));
    const auto running = position(own, state(true));
    ASSERT_GE(started, 0) << json(lines).dump(1);
    EXPECT_EQ(running, started + 1) << json(lines).dump(1);
    const auto stopped = position(own, log("MediaMTX process stopped.", "notice"));
    ASSERT_GT(stopped, running) << json(lines).dump(1);
    EXPECT_EQ(position(own, state(false)), stopped + 1) << json(lines).dump(1);

    // The stand-in's own lines, as notices; the last one names the configuration file.
    EXPECT_GE(position(lines, log("INF MediaMTX v1.20.1 (stand-in)", "notice")), 0);
    std::string config_file;
    for (const auto &line : lines) {
        const std::string prefix = "INF configuration loaded from ";
        if (line.contains("payload") && line["payload"].is_object() &&
            line["payload"]["message"].get<std::string>().rfind(prefix, 0) == 0) {
            config_file = line["payload"]["message"].get<std::string>().substr(prefix.size());
        }
    }
    ASSERT_FALSE(config_file.empty()) << json(lines).dump(1);
    EXPECT_FALSE(std::filesystem::exists(config_file));
}

TEST_F(InvokeScenario, AnExitOfItsOwnIsAnError) {
    test::FakeScript script("out:hello\\n;err:warning\\n;sleep:200;exit:3");
    const auto lines = run({start(), wait_until(state(false))});

    EXPECT_GE(position(lines, log("hello", "notice")), 0) << json(lines).dump(1);
    EXPECT_GE(position(lines, log("warning", "error")), 0);
    const auto exited = position(lines, log("MediaMTX exited with status exit code: 3.", "error"));
    ASSERT_GE(exited, 0) << json(lines).dump(1);
    EXPECT_EQ(position(lines, state(false)), exited + 1);
}

TEST_F(InvokeScenario, RecordingsBeyondTheLimitArePrunedWhileItRuns) {
    // Three sparse 400 MB segments against a 1 GB limit: the oldest must go.
    test::FakeScript script("record:3:400000000;hang");
    json start_request = start();
    start_request["args"]["settings"]["retentionGigabytes"] = "1";
    const auto lines =
        run({start_request,
             wait_until(log("Removed 1 old recording chunk(s) (400000000 bytes) to stay within "
                            "the storage limit.",
                            "notice")),
             {{"invoke", "stop_server"}}});

    const auto folder = resources.recordings() / "orloms";
    EXPECT_FALSE(std::filesystem::exists(folder / "2026-01-02_03-00-00-000000.mp4"))
        << json(lines).dump(1);
    EXPECT_TRUE(std::filesystem::exists(folder / "2026-01-02_03-01-00-000000.mp4"));
    EXPECT_TRUE(std::filesystem::exists(folder / "2026-01-02_03-02-00-000000.mp4"));
}

TEST_F(InvokeScenario, AWaitForAnEventSeesOneThatCameBeforeItAndTakesEachOnce) {
    const json any_state = {{"event", "mediamtx-state"}};
    const auto lines = run({start(),
                            wait_until(state(true)),
                            wait_until(state(true), 300ms),
                            {{"invoke", "stop_server"}},
                            wait_until(any_state),
                            wait_until(any_state, 300ms)});

    // The first wait took the event printed before it; the second found none left.
    const json missed_running = {{"timed_out", {{"event", "mediamtx-state"}, {"payload", true}}}};
    const json missed_any = {{"timed_out", any_state}};
    const auto running = position(lines, state(true));
    const auto stopped = position(lines, state(false));
    ASSERT_GE(running, 0) << json(lines).dump(1);
    ASSERT_GT(stopped, running) << json(lines).dump(1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), missed_running), 1) << json(lines).dump(1);
    EXPECT_GT(position(lines, missed_running), running);
    EXPECT_LT(position(lines, missed_running), stopped);
    // A wait without a payload takes any: the stop's event ends the third, none is left for the
    // fourth.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), missed_any), 1) << json(lines).dump(1);
    EXPECT_GT(position(lines, missed_any), stopped);
}

// Without a window, the status refresh every 5 s still hears the publisher leave: the drop
// is logged and shown as a notify line, once; the status line follows the stream.
TEST_F(InvokeScenario, AStreamThatStopsIsToldInTheNotifyLines) {
    test::ScopedEnv env;
    env.set("FAKE_MEDIAMTX_ONLINE", "1");
    // Long enough for three refreshes to see video, whatever their phase.
    env.set("FAKE_MEDIAMTX_OFFLINE_AFTER_S", "18");
    const json dropped = log("Stream stopped: no video has arrived for 10 s.", "notice");
    const auto lines =
        run({start(), wait_until(dropped, 90s), {{"wait", 5500}}, {{"invoke", "stop_server"}}});

    const json notify = {
        {"notify",
         {{"title", "Stream stopped"},
          {"text", "No video has arrived for 10 s. Recording resumes when the extension "
                   "publishes again."}}}};
    EXPECT_EQ(std::count(lines.begin(), lines.end(), notify), 1) << json(lines).dump(1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), dropped), 1) << json(lines).dump(1);
    std::vector<std::string> statuses;
    for (const auto &line : lines) {
        if (line.contains("status")) {
            statuses.push_back(line["status"].get<std::string>());
        }
    }
    ASSERT_FALSE(statuses.empty()) << json(lines).dump(1);
    EXPECT_EQ(statuses.front().rfind("Live \u00b7 ", 0), 0U) << statuses.front();
    const auto idle = position(lines, json{{"status", "Online \u00b7 not receiving"}});
    EXPECT_GT(idle, position(lines, json{{"status", statuses.front()}})) << json(lines).dump(1);
    EXPECT_LT(idle, position(lines, dropped)) << json(lines).dump(1);
}

#ifndef _WIN32
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return true;
    }
    // A killed child whose new parent does not reap it lingers as a zombie: it is gone all
    // the same.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && stat >> field; ++i) {
    }
    return field == "Z";
}

pid_t read_pid(const std::filesystem::path &file, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t pid = 0;
        if (std::ifstream(file) >> pid && pid > 0) {
            return pid;
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

TEST_F(InvokeScenario, MediaMtxDoesNotOutliveAKilledPanel) {
    const auto fake_pid_file = resources.root() / "fake.pid";
    const auto panel_pid_file = resources.root() / "panel.pid";
    test::FakeScript script("pidfile:" + fake_pid_file.string() + ";hang");
    const auto in_path = resources.root() / "in.jsonl";
    std::ofstream(in_path) << start().dump() << "\n" << json{{"wait", 60000}}.dump() << "\n";
    const std::string command = std::string("\"") + ORLO_INVOKE_PROGRAM + "\" --resources \"" +
                                resources.resources().string() + "\" < \"" + in_path.string() +
                                "\" > /dev/null 2>&1 & echo $! > \"" + panel_pid_file.string() +
                                "\"";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const pid_t panel = read_pid(panel_pid_file, 10s);
    ASSERT_GT(panel, 0);
    const pid_t fake = read_pid(fake_pid_file, 20s);
    if (fake <= 0) {
        ::kill(panel, SIGKILL);
        FAIL() << "the stand-in never started";
    }
    ASSERT_FALSE(process_gone(fake));

    ASSERT_EQ(::kill(panel, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    while (!process_gone(fake) && std::chrono::steady_clock::now() - killed < 5s) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(process_gone(fake));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
    if (!process_gone(fake)) {
        ::kill(fake, SIGKILL);
    }
}
#endif

} // namespace
} // namespace orlo
