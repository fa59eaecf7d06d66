// Restarts after MediaMTX ended on its own, with the stand-in as MediaMTX. The waits between
// restarts run on a clock the test moves; the ends themselves are real.

#include "common/utf8_path.h"
#include "core/commands.h"
#include "core/exit_monitor.h"
#include "support/held_socket.h"
#include "support/mediamtx_fixture.h"
#include "support/recording_host.h"
#include "support/scoped_env.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace orlo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const json stopped = json::parse(R"({"running":false,"settings":null,"restarting":false})");
// While a restart waits, a page treats the server as running.
const json restart_waits = json::parse(R"({"running":false,"settings":null,"restarting":true})");
const std::string started_line = "MediaMTX process started.";
const std::string exit_line = "MediaMTX exited with status exit code: 1.";
const std::string gave_up_line =
    "MediaMTX keeps exiting; it will not be restarted until you start it again.";

std::string restarting(int seconds, int attempt) {
    return "Restarting MediaMTX in " + std::to_string(seconds) + " s (attempt " +
           std::to_string(attempt) + " of 6).";
}

// Moves only when the test says so. While a restart waits, the worker reads the time, finds
// it not yet due and waits again, every few milliseconds; the clock counts those looks.
class FakeClock : public RestartClock {
  public:
    TimePoint now() override { return TimePoint() + std::chrono::milliseconds(m_elapsed.load()); }
    void wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &changed,
                    TimePoint) override {
        ++m_looks;
        changed.wait_for(lock, 5ms);
    }
    void advance(std::chrono::milliseconds by) { m_elapsed += by.count(); }

    // Waits until the worker has looked twice more and found its restart not due: the second
    // of those looks read the time after this call began. Whether the worker launched
    // instead is then settled. False when it did not look by the deadline.
    bool worker_looked_twice(std::chrono::milliseconds deadline = 10s) {
        const std::int64_t seen = m_looks.load();
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (m_looks.load() < seen + 2) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

  private:
    std::atomic<std::int64_t> m_elapsed{0};
    std::atomic<std::int64_t> m_looks{0};
};

// Counts the exit monitors that have stopped watching: a monitor that found an end has by then
// handed it to the restarter. Its looks come every few milliseconds instead of every 500.
class MonitorEnds {
  public:
    MonitorEnds() {
        set_exit_monitor_pace([count = m_count](bool monitor_stopped) {
            if (monitor_stopped) {
                ++*count;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~MonitorEnds() { set_exit_monitor_pace(nullptr); }
    MonitorEnds(const MonitorEnds &) = delete;
    MonitorEnds &operator=(const MonitorEnds &) = delete;

    bool wait_for(int count) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (m_count->load() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        return m_count->load() >= count;
    }

  private:
    std::shared_ptr<std::atomic<int>> m_count = std::make_shared<std::atomic<int>>(0);
};

// What the stand-in does when it is started from now on. Changed only while no launch can
// be under way (a restart waits on the test's clock), since the launch reads the environment.
void script(const std::optional<std::string> &steps) {
    test::set_process_env("FAKE_MEDIAMTX_SCRIPT", steps);
}

// One application: a backend on the test's clock, its host, and its resources.
class Panel {
  public:
    explicit Panel(std::shared_ptr<RestartClock> clock = nullptr)
        : m_clock(std::move(clock)), backend(host, {}, BackendOptions{m_clock, std::nullopt, {}}) {
        host->set_resource_directory(resources.resources());
    }
    ~Panel() {
        backend.handle_exit_request();
        script(std::nullopt);
        std::filesystem::remove(test::config_file_of_this_process());
    }

    Result<nlohmann::ordered_json> invoke(const std::string &command, json args = json()) {
        return backend.invoke(command, args);
    }
    Result<nlohmann::ordered_json> start() {
        return invoke("start_server", {{"settings", settings}});
    }
    json status() { return json::parse(invoke("server_status")->dump()); }

    int count_log(const std::string &message) {
        int count = 0;
        for (const auto &line : host->log_lines()) {
            count += line.substr(line.find(": ") + 2) == message;
        }
        return count;
    }
    bool wait_for_count(const std::string &message, int count,
                        std::chrono::milliseconds deadline = 10s) {
        return host->wait_for(
            [&](const std::vector<test::RecordedEvent> &events) {
                int seen = 0;
                for (const auto &event : events) {
                    seen += event.name == "mediamtx-log" && event.payload.at("message") == message;
                }
                return seen >= count;
            },
            deadline);
    }
    // The supervisor's own lines and the state events, in order, as "kind: message" or
    // "state: 1"; the stand-in's lines are left out.
    std::vector<std::string> story() {
        std::vector<std::string> lines;
        for (const auto &event : host->events()) {
            if (event.name == "mediamtx-state") {
                lines.push_back(std::string("state: ") + (event.payload.get<bool>() ? "1" : "0"));
            } else if (event.payload.at("message").get<std::string>().rfind("INF ", 0) != 0) {
                lines.push_back(event.payload.at("kind").get<std::string>() + ": " +
                                event.payload.at("message").get<std::string>());
            }
        }
        return lines;
    }

    test::MediaMtxResources resources;
    std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
    json settings = resources.settings();

  private:
    std::shared_ptr<RestartClock> m_clock;

  public:
    Backend backend;
};

TEST(Restart, WaitsLongerForEachRestartInARowAndGivesUpAfterTheSixth) {
    auto clock = std::make_shared<FakeClock>();
    Panel panel(clock);
    script("exit:1");
    ASSERT_TRUE(panel.start().ok());

    const int waits[] = {1, 2, 4, 8, 16, 30};
    std::vector<std::string> expected;
    for (int attempt = 1; attempt <= 6; ++attempt) {
        const int wait = waits[attempt - 1];
        ASSERT_TRUE(panel.host->wait_for_log(restarting(wait, attempt))) << attempt;
        EXPECT_EQ(panel.status(), restart_waits) << attempt;

        clock->advance(std::chrono::seconds(wait) - 1ms);
        ASSERT_TRUE(clock->worker_looked_twice()) << attempt;
        EXPECT_EQ(panel.count_log(started_line), attempt) << "not before its time: " << attempt;
        clock->advance(1ms);
        ASSERT_TRUE(panel.wait_for_count(started_line, attempt + 1)) << attempt;

        expected.insert(expected.end(),
                        {"notice: " + started_line, "state: 1", "error: " + exit_line, "state: 0",
                         "notice: " + restarting(wait, attempt)});
    }
    ASSERT_TRUE(panel.host->wait_for_log(gave_up_line));
    expected.insert(expected.end(), {"notice: " + started_line, "state: 1", "error: " + exit_line,
                                     "state: 0", "error: " + gave_up_line});
    EXPECT_EQ(panel.story(), expected);
    // The notification follows the line from the same thread.
    const auto told_by = std::chrono::steady_clock::now() + 2s;
    while (panel.host->notifications().empty() && std::chrono::steady_clock::now() < told_by) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(panel.host->notifications(),
              std::vector<std::string>{"Media server stopped: " + gave_up_line});

    // Given up for good: only a start by the user brings it back, counting from one again.
    EXPECT_FALSE(panel.backend.restart_pending());
    clock->advance(10min);
    EXPECT_EQ(panel.count_log(started_line), 7);
    ASSERT_TRUE(panel.start().ok());
    EXPECT_TRUE(panel.wait_for_count(restarting(1, 1), 2));
}

TEST(Restart, ARunOfAMinuteStartsTheCountAgain) {
    struct Case {
        std::chrono::seconds run;
        std::string next;
        int times_seen;
    };
    const std::vector<Case> cases = {{59s, restarting(2, 2), 1}, {60s, restarting(1, 1), 2}};
    for (const Case &c : cases) {
        auto clock = std::make_shared<FakeClock>();
        Panel panel(clock);
        script("exit:1");
        ASSERT_TRUE(panel.start().ok());
        ASSERT_TRUE(panel.host->wait_for_log(restarting(1, 1)));
        script("sleep:1500;exit:1");
        clock->advance(1s);
        ASSERT_TRUE(panel.wait_for_count(started_line, 2));
        clock->advance(c.run);
        ASSERT_TRUE(panel.wait_for_count(exit_line, 2)) << c.run.count();
        ASSERT_TRUE(panel.wait_for_count(c.next, c.times_seen)) << c.run.count();
        EXPECT_EQ(panel.story().back(), "notice: " + c.next);
    }
}

TEST(Restart, StopStartExitOrTheOptionOffCancelAWaitingRestart) {
    struct Case {
        const char *name;
        std::function<void(Panel &)> act;
        bool running_after;
    };
    const std::vector<Case> cases = {
        {"stop_server", [](Panel &p) { EXPECT_TRUE(p.invoke("stop_server").ok()); }, false},
        // Starts at once, not when the wait would have ended, and nothing comes on top.
        {"start_server", [](Panel &p) { EXPECT_TRUE(p.start().ok()); }, true},
        {"exit request", [](Panel &p) { p.backend.handle_exit_request(); }, false},
        {"option turned off",
         [](Panel &p) {
             EXPECT_TRUE(p.invoke("set_auto_restart", {{"enabled", false}}).ok());
         },
         false},
    };
    for (const Case &c : cases) {
        auto clock = std::make_shared<FakeClock>();
        Panel panel(clock);
        script("exit:1");
        ASSERT_TRUE(panel.start().ok()) << c.name;
        ASSERT_TRUE(panel.host->wait_for_log(restarting(1, 1))) << c.name;
        script("hang");
        c.act(panel);
        // Nothing left to launch, however late it gets.
        EXPECT_FALSE(panel.backend.restart_pending()) << c.name;
        clock->advance(1h);
        EXPECT_EQ(panel.count_log(started_line), c.running_after ? 2 : 1) << c.name;
        EXPECT_EQ(panel.status().at("running"), c.running_after) << c.name;
        EXPECT_EQ(panel.status().at("restarting"), false) << c.name;
        EXPECT_EQ(panel.count_log(restarting(1, 1)), 1) << c.name;
    }
}

TEST(Restart, NothingIsRestartedWithTheOptionOffOrAfterAStop) {
    auto clock = std::make_shared<FakeClock>();
    MonitorEnds monitors;
    Panel panel(clock);
    ASSERT_TRUE(panel.invoke("set_auto_restart", {{"enabled", false}}).ok());
    script("exit:1");
    ASSERT_TRUE(panel.start().ok());
    ASSERT_TRUE(panel.host->wait_for_log(exit_line));
    ASSERT_TRUE(monitors.wait_for(1));
    EXPECT_FALSE(panel.backend.restart_pending());
    clock->advance(1h);
    EXPECT_EQ(panel.story(), (std::vector<std::string>{"notice: " + started_line, "state: 1",
                                                       "error: " + exit_line, "state: 0"}));

    // On again; a stop by the user is never an end of its own.
    ASSERT_TRUE(panel.invoke("set_auto_restart", {{"enabled", true}}).ok());
    script("hang");
    ASSERT_TRUE(panel.start().ok());
    ASSERT_TRUE(panel.invoke("stop_server").ok());
    // Its monitor has looked at the slot again and let the stop be.
    ASSERT_TRUE(monitors.wait_for(2));
    EXPECT_FALSE(panel.backend.restart_pending());
    clock->advance(1h);
    EXPECT_EQ(panel.count_log(started_line), 2);
    EXPECT_EQ(panel.story().back(), "state: 0");
}

TEST(Restart, ARestartThatCannotStartIsReportedAndCountsAsAnEnd) {
    auto clock = std::make_shared<FakeClock>();
    Panel panel(clock);
    // The set-up's own port, chosen free for this test alone.
    const auto port =
        static_cast<std::uint16_t>(std::stoi(panel.settings["webrtcPort"].get<std::string>()));
    script("exit:1");
    ASSERT_TRUE(panel.start().ok());
    ASSERT_TRUE(panel.host->wait_for_log(restarting(1, 1)));

    auto taken =
        test::HeldSocket::open(platform::Transport::tcp, test::HeldAddress::ipv4_any, port);
    ASSERT_TRUE(taken.has_value());
    clock->advance(1s);
    ASSERT_TRUE(panel.host->wait_for_log(restarting(2, 2)));
    const auto story = panel.story();
    ASSERT_GE(story.size(), 2U);
    EXPECT_EQ(story[story.size() - 2], "error: WHIP/WebRTC port " + std::to_string(port) +
                                           " is already in use" + test::held_by_this_process());
    EXPECT_EQ(panel.count_log(started_line), 1);

    taken.reset();
    script("hang");
    clock->advance(2s);
    EXPECT_TRUE(panel.wait_for_count(started_line, 2));
}

// On the real clock: the restarted server stays up, so it was not launched from a thread
// that ends (on Linux a child dies with the thread that started it).
TEST(Restart, TheServerComesBackByItselfAndStaysUp) {
    Panel panel;
    script("exit:1");
    ASSERT_TRUE(panel.start().ok());
    ASSERT_TRUE(panel.host->wait_for_log(restarting(1, 1)));
    script("hang");
    const auto waited_from = std::chrono::steady_clock::now();
    ASSERT_TRUE(panel.wait_for_count(started_line, 2, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - waited_from, 900ms);
    EXPECT_TRUE(std::filesystem::exists(test::config_file_of_this_process()));

    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(panel.status().at("running"), true);
    EXPECT_EQ(panel.count_log(exit_line), 1);
    json expected = panel.settings;
    expected.erase("webAuth");
    expected.erase("extensionAuth");
    EXPECT_EQ(panel.status().at("settings"), expected);
}

// A restart brings MediaMTX back with the settings in force when it ended: the recordings
// folder and the storage limit edited while it ran, not those of the start before.
TEST(Restart, ARestartComesBackWithTheSettingsInForce) {
    auto clock = std::make_shared<FakeClock>();
    Panel panel(clock);
    auto tray = std::make_shared<test::RecordingTrayItem>();
    **panel.backend.state().tray_storage_item->lock() = tray;
    const std::filesystem::path cue = panel.resources.root() / "end now";
    script("await:" + path_to_utf8(cue) + ";exit:1");
    panel.settings["retentionGigabytes"] = "1";
    ASSERT_TRUE(panel.start().ok());

    const std::filesystem::path elsewhere = panel.resources.root() / "elsewhere";
    const json edit = {{"outputDirectory", elsewhere.string()}, {"retentionGigabytes", "5"}};
    ASSERT_TRUE(panel.invoke("update_storage_manager", {{"settings", edit}}).ok());
    const std::filesystem::path folder = elsewhere / "orloms";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 3; ++i) {
        const auto segment = folder / ("segment" + std::to_string(i) + ".mp4");
        std::ofstream(segment, std::ios::binary).put('x');
        std::filesystem::resize_file(segment, 600'000'000); // sparse
    }

    std::ofstream(cue).put('x');
    ASSERT_TRUE(panel.host->wait_for_log(restarting(1, 1)));
    script("hang");
    const std::size_t labels_before = tray->texts().size();
    clock->advance(1s);
    ASSERT_TRUE(panel.wait_for_count(started_line, 2));
    // The restarted storage manager's first pass has run once its label comes.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (tray->texts().size() == labels_before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(tray->texts().size(), labels_before);
    EXPECT_EQ(tray->texts().back(), "Storage: 1.8/5.0 GB (36%)");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              3);
    const json running = panel.status().at("settings");
    EXPECT_EQ(running.at("outputDirectory"), elsewhere.string());
    EXPECT_EQ(running.at("retentionGigabytes"), "5");
}

// The user's stop wins over an end that comes in the same moment: whichever is seen first,
// nothing runs afterwards and no restart comes later.
TEST(Restart, AStopAsMediaMtxEndsLeavesNothingRunning) {
    auto clock = std::make_shared<FakeClock>();
    Panel panel(clock);
    for (int round = 0; round < 6; ++round) {
        // Ends on its own around the moment of the stop, a little earlier or later each round.
        script("sleep:" + std::to_string(500 + 40 * round) + ";exit:1");
        ASSERT_TRUE(panel.start().ok()) << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ASSERT_TRUE(panel.invoke("stop_server").ok()) << round;
        clock->advance(1h);
        auto restarter = panel.backend.app().restarter.lock();
        ASSERT_TRUE(restarter);
        // Past any launch a restart could have made: the worker has looked since the clock
        // moved and found nothing due.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (restarter->restart_pending() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(restarter->restart_pending()) << round;
        EXPECT_EQ(panel.status(), stopped) << round;
        EXPECT_EQ(panel.count_log(started_line), round + 1) << round;
    }
}

} // namespace
} // namespace orlo
