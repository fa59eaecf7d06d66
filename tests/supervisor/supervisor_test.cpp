#include "core/commands.h"
#include "core/exit_monitor.h"
#include "core/supervisor.h"
#include "support/held_socket.h"
#include "support/mediamtx_fixture.h"
#include "support/nul_path.h"
#include "support/recording_host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace orlo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Kept as json rather than text, so comparing it with status() ignores the order of the keys.
const json stopped = json::parse(R"({"running":false,"settings":null,"restarting":false})");

class Supervisor : public ::testing::Test {
  protected:
    // The path is shared by all tests in this process, so a file left by an earlier one would
    // spoil the checks that no file exists. Removing a file that is not there is no error.
    void SetUp() override {
        host->set_resource_directory(resources.resources());
        std::filesystem::remove(config_file);
    }
    void TearDown() override {
        // Never leave a stand-in behind, whatever the test did.
        backend.handle_exit_request();
    }

    Result<nlohmann::ordered_json> start(json settings) {
        return backend.invoke("start_server", json{{"settings", std::move(settings)}});
    }
    Result<nlohmann::ordered_json> start() { return start(resources.settings()); }
    // Parses the answer's text again to get from ordered_json to json, in which the order of keys
    // does not matter when comparing.
    json status() {
        auto answer = backend.invoke("server_status", json());
        EXPECT_TRUE(answer.ok());
        return json::parse(answer->dump());
    }
    // Counts the events whose whole payload matches. A log line therefore has to be given with
    // both message and kind, while a state event is given as a bare true or false.
    int count_events(const std::string &name, const json &payload) {
        int count = 0;
        for (const auto &event : host->events()) {
            json seen = json::parse(event.payload.dump());
            // Log lines are compared by what they say, whatever number they got.
            if (seen.is_object()) {
                seen.erase("seq");
            }
            count += event.name == name && seen == payload;
        }
        return count;
    }
    bool wait_for_state(bool running, std::chrono::milliseconds deadline = 10s) {
        // Looks at everything recorded so far, not only at what comes after the call. A state
        // already seen satisfies it at once, so on a host that has been through two runs it does
        // not prove a second change.
        return host->wait_for(
            [running](const std::vector<test::RecordedEvent> &events) {
                for (const auto &event : events) {
                    if (event.name == "mediamtx-state" && event.payload == running) {
                        return true;
                    }
                }
                return false;
            },
            deadline);
    }

    test::MediaMtxResources resources;
    // Tests may replace this host; count_events and wait_for_state then read the new one, while
    // the fixture's backend was built with the first. It is declared before the backend because
    // that is constructed from it.
    std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
    Backend backend{host};
    std::filesystem::path config_file = test::config_file_of_this_process();
};

TEST_F(Supervisor, StartsReportsAndStops) {
    ASSERT_TRUE(start().ok());
    EXPECT_TRUE(std::filesystem::exists(config_file));
    ASSERT_TRUE(wait_for_state(true));
    // The stand-in's own first lines arrive as notices, naming the file it was given, after
    // the panel's notice and the state, which come one right after the other.
    EXPECT_TRUE(host->wait_for_log("INF configuration loaded from " + config_file.string()));
    const auto events = host->events();
    ASSERT_GE(events.size(), 3U);
    EXPECT_EQ(events[0].payload.at("message"), "MediaMTX process started.");
    EXPECT_EQ(events[1].name, "mediamtx-state");

    // The status answers with the settings of the start, less the two credential fields.
    json expected_settings = resources.settings();
    expected_settings.erase("webAuth");
    expected_settings.erase("extensionAuth");
    const json running = status();
    EXPECT_EQ(running.at("running"), true);
    EXPECT_EQ(running.at("settings"), expected_settings);
    // Searches the whole text, so a credential key would be found at whatever depth it sat.
    EXPECT_EQ(running.dump().find("Auth"), std::string::npos);

    auto stopped_answer = backend.invoke("stop_server", json());
    ASSERT_TRUE(stopped_answer.ok()) << stopped_answer.error();
    EXPECT_TRUE(stopped_answer->is_null());
    EXPECT_EQ(count_events("mediamtx-log",
                           {{"message", "MediaMTX process stopped."}, {"kind", "notice"}}),
              1);
    EXPECT_EQ(count_events("mediamtx-state", false), 1);
    EXPECT_FALSE(std::filesystem::exists(config_file));
    EXPECT_EQ(status(), stopped);

    // The monitor of the stopped process stays silent.
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(host->ended_on_its_own().empty());
    for (const auto &line : host->log_lines()) {
        EXPECT_EQ(line.find("MediaMTX exited"), std::string::npos) << line;
    }
    EXPECT_EQ(count_events("mediamtx-state", false), 1);
}

TEST_F(Supervisor, RefusesASecondStartAndChangesNothing) {
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(wait_for_state(true));
    // The stand-in has read its file: removing it now shows whether the second start writes
    // one, without ending the first.
    ASSERT_TRUE(host->wait_for_log("INF configuration loaded from " + config_file.string()));
    // Marks where the second start begins in the event list; the loop at the end judges only what
    // was recorded from here on.
    const auto events_before = host->events().size();
    std::filesystem::remove(config_file);

    auto again = start();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "MediaMTX is already running");
    EXPECT_FALSE(std::filesystem::exists(config_file));
    EXPECT_EQ(status().at("running"), true);
    // Still the one event of the first start: the refused one must not announce a running state
    // again.
    EXPECT_EQ(count_events("mediamtx-state", true), 1);
    // Whatever came since is the stand-in's own output, none of the panel's.
    const auto events = host->events();
    for (auto event = events.begin() + static_cast<std::ptrdiff_t>(events_before);
         event != events.end(); ++event) {
        const bool server_line =
            event->name == "mediamtx-log" &&
            event->payload.at("message").get<std::string>().rfind("INF ", 0) == 0;
        EXPECT_TRUE(server_line) << event->name << " " << event->payload.dump();
    }
}

TEST_F(Supervisor, FailedStartsLaunchNothingAndLeaveNoFile) {
    struct Case {
        const char *name;
        std::function<void()> arrange;
        json settings;
        std::string message;
    };
    json bad_port = resources.settings();
    bad_port["webrtcPort"] = "0";
    // The system would read this as the "cut" folder and create it.
    const auto cut = resources.root() / "cut";
    json nul_directory = resources.settings();
    nul_directory["outputDirectory"] = test::text_with_nul(cut);
    const auto template_in_resources = resources.resources() / "mediamtx.yml";
    // The cases run in this order against one fixture, and what a case arranges stays in place for
    // those after it. The two about settings come first, while the template is still where it
    // belongs.
    std::vector<Case> cases = {
        {"invalid setting", [] {}, bad_port, "WHIP/WebRTC port must be between 1 and 65535"},
        {"NUL in the recordings directory", [] {}, nul_directory,
         "Could not resolve output directory: " + test::invalid_argument_text()},
        {"template missing, though the development folder has one",
         [&] {
             // Moves the template out of the resource directory and points the host's development
             // directory at a folder that was not created. Both places then miss, and the message
             // names the path under the resource directory.
             std::filesystem::create_directories(resources.root() / "dev");
             std::filesystem::rename(template_in_resources,
                                     resources.root() / "dev" / "mediamtx.yml");
             host->set_development_resource_directory(resources.root() / "nowhere");
         },
         resources.settings(), "Bundled resource is missing: " + template_in_resources.string()},
        {"no resource directory",
         [&] { host->set_resource_directory(make_error("no bundle here")); }, resources.settings(),
         "Could not find application resources: no bundle here"},
    };
    for (auto &c : cases) {
        c.arrange();
        auto answer = start(c.settings);
        ASSERT_FALSE(answer.ok()) << c.name;
        EXPECT_EQ(answer.error(), c.message) << c.name;
        EXPECT_FALSE(std::filesystem::exists(config_file)) << c.name;
        EXPECT_EQ(status(), stopped) << c.name;
        // The host is the same for all cases, so this also shows that none of the earlier ones
        // sent anything late.
        EXPECT_TRUE(host->events().empty()) << c.name;
    }
    // A path cut off at the NUL would have named this folder, so its absence shows that the text
    // was refused as a whole.
    EXPECT_FALSE(std::filesystem::exists(cut));
}

TEST_F(Supervisor, APortAnotherProgramHoldsFailsTheStartBeforeAnyFileIsWritten) {
    using platform::Transport;
    using test::HeldAddress;
    struct Case {
        const char *field;
        Transport transport;
        HeldAddress held;
        std::string label;
    };
    // The WebRTC port appears once held over TCP and once over UDP, so a start has to try both
    // transports. Holders on the loopback address count as well as those on all addresses.
    const std::vector<Case> cases = {
        {"webrtcPort", Transport::tcp, HeldAddress::ipv4_any, "WHIP/WebRTC"},
        {"webrtcPort", Transport::udp, HeldAddress::ipv4_loopback, "WHIP/WebRTC"},
        {"playbackPort", Transport::tcp, HeldAddress::ipv4_loopback, "playback"},
        {"controlApiPort", Transport::tcp, HeldAddress::ipv4_any, "Control API"},
    };
    const std::string holder = test::held_by_this_process();
    for (const Case &c : cases) {
        // Lives for one round only, so the port is free again before the next case takes its own.
        auto held = test::HeldSocket::open(c.transport, c.held);
        ASSERT_TRUE(held.has_value()) << c.field;
        json settings = resources.settings();
        // The message names the number, however the page wrote it.
        std::string padded = "0";
        padded += std::to_string(held->port());
        // A held port 50123 is written as "050123" here, and the message must still say 50123.
        settings[c.field] = padded;
        auto answer = start(settings);
        ASSERT_FALSE(answer.ok()) << c.label;
        EXPECT_EQ(answer.error(), c.label + " port " + std::to_string(held->port()) +
                                      " is already in use" + holder);
        EXPECT_FALSE(std::filesystem::exists(config_file)) << c.label;
        EXPECT_EQ(status(), stopped) << c.label;
    }
    // Checked once after all cases: no refused start may have logged a line or sent a state.
    EXPECT_TRUE(host->events().empty());
}

TEST_F(Supervisor, FindsTheTemplateInTheDevelopmentFolder) {
    const auto dev = resources.root() / "dev";
    std::filesystem::create_directories(dev);
    // Moved, not copied, so the start can succeed only with the one in the development folder. The
    // program stays in the resource directory, which shows that each resource is looked up by
    // itself.
    std::filesystem::rename(resources.resources() / "mediamtx.yml", dev / "mediamtx.yml");
    host->set_development_resource_directory(dev);
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(backend.invoke("stop_server", json()).ok());
}

TEST_F(Supervisor, AProgramThatCannotStartIsReportedAndItsFileRemoved) {
    const auto program =
        resources.resources() / ("mediamtx" + test::fake_mediamtx_program().extension().string());
    std::filesystem::remove(program);
    // A file must exist under the program's name, or the start would fail earlier with the message
    // about a missing resource instead of at the launch.
    std::ofstream(program) << "not a program\n";
#ifndef _WIN32
    // Without an execute bit the system refuses the launch itself.
    std::filesystem::permissions(program, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);
#endif
    auto answer = start();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().rfind("Could not start MediaMTX: ", 0), 0U) << answer.error();
    // Only the form is checked, because the number and text of the system's error differ between
    // platforms.
    EXPECT_NE(answer.error().find("(os error "), std::string::npos) << answer.error();
    EXPECT_FALSE(std::filesystem::exists(config_file));
    EXPECT_EQ(status(), stopped);
    EXPECT_TRUE(host->events().empty());
}

TEST_F(Supervisor, ReportsAnExitOfItsOwnWithItsLastLines) {
    // An exit with code 0 is reported just like one with code 1, and as an error: the server was
    // not asked to end.
    for (int code : {1, 0}) {
        test::FakeScript script("out:a\\r\\n\\r\\nb\\r\\n;err:on stderr\\n;out:no line feed;exit:" +
                                std::to_string(code));
        // A new host for each code lets the counts below start from zero.
        host = std::make_shared<test::RecordingHost>();
        host->set_resource_directory(resources.resources());
        Backend fresh(host);
        // The restart after such an end has tests of its own.
        ASSERT_TRUE(fresh.invoke("set_auto_restart", json{{"enabled", false}}).ok());
        ASSERT_TRUE(fresh.invoke("start_server", json{{"settings", resources.settings()}}).ok());
        const std::string exit_line =
            "MediaMTX exited with status exit code: " + std::to_string(code) + ".";
        // The exit line can come before the readers have passed on the last output, so the output
        // is waited for separately further down.
        ASSERT_TRUE(host->wait_for_log(exit_line)) << code;
        ASSERT_TRUE(wait_for_state(false)) << code;
        EXPECT_EQ(count_events("mediamtx-log", {{"message", exit_line}, {"kind", "error"}}), 1);
        // The host hears of it too, right after the stopped state, to tell a user whose
        // window is hidden.
        const auto told_by = std::chrono::steady_clock::now() + 2s;
        while (host->ended_on_its_own().empty() && std::chrono::steady_clock::now() < told_by) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(host->ended_on_its_own(), std::vector<std::string>{exit_line}) << code;
        EXPECT_FALSE(std::filesystem::exists(config_file));
        auto answer = fresh.invoke("server_status", json());
        EXPECT_EQ(json::parse(answer->dump()), stopped);

        // The readers drain what was written before the end, in order per stream.
        ASSERT_TRUE(host->wait_for_log("no line feed"));
        ASSERT_TRUE(host->wait_for_log("on stderr"));
        // Only the notices are compared as a sequence. Standard output and standard error are read
        // separately, so the order between the two is not fixed.
        std::vector<std::string> notices;
        for (const auto &line : host->log_lines()) {
            // The script's own lines, not the stand-in's start-up ones or our notices.
            if (line.rfind("notice: ", 0) == 0 && line.rfind("notice: INF ", 0) != 0 &&
                line != "notice: MediaMTX process started.") {
                notices.push_back(line);
            }
        }
        // The empty line between "a" and "b" is not logged, and the text without a line feed still
        // arrives once the stream ends.
        EXPECT_EQ(notices,
                  (std::vector<std::string>{"notice: a", "notice: b", "notice: no line feed"}));
        EXPECT_EQ(count_events("mediamtx-log", {{"message", "on stderr"}, {"kind", "error"}}), 1);

        // Tidied: a new start goes through with new readers and a new monitor.
        ASSERT_TRUE(fresh.invoke("start_server", json{{"settings", resources.settings()}}).ok());
        ASSERT_TRUE(host->wait_for([&](const auto &events) {
            int exits = 0;
            for (const auto &event : events) {
                exits += event.name == "mediamtx-log" && event.payload.at("message") == exit_line;
            }
            // The host has kept the exit line of the first run, so the second run's line makes
            // two.
            return exits == 2;
        })) << code;
    }
}

TEST_F(Supervisor, AConfigurationMediaMtxRefusesEndsItAtOnce) {
    // The key parser lets a backslash in a user name through; the server refuses it.
    json settings = resources.settings();
    settings["webAuth"] =
        "Basic d2ViXHJlYWQ6MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVm";
    // The start succeeds because the refusal comes from the launched process; it shows up only as
    // an exit with code 1.
    ASSERT_TRUE(start(settings).ok());
    ASSERT_TRUE(host->wait_for_log("MediaMTX exited with status exit code: 1."))
        << testing::PrintToString(host->log_lines());
    const auto lines = host->log_lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string &line) {
                               return line.rfind("notice: ERR: credential contains unsupported "
                                                 "characters",
                                                 0) == 0;
                           }),
              lines.end());
    // This backend has restarts on, and a restart after 1 s would write the file again, so the
    // check follows the exit line directly.
    EXPECT_FALSE(std::filesystem::exists(config_file));
}

#ifndef _WIN32
// A process killed by a signal has no exit code, so the status names the signal's number and name
// instead.
TEST_F(Supervisor, ReportsADeathBySignal) {
    test::FakeScript script("crash");
    ASSERT_TRUE(start().ok());
    EXPECT_TRUE(host->wait_for_log("MediaMTX exited with status signal: 11 (SIGSEGV)."));
}
#endif

// The exit monitor's looks, held back until the test lets them go; then one every few
// milliseconds. Shared with the monitor's thread, which may outlive a test's scope.
struct MonitorPace {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex, like the flag below. It is never set back, so one call of allow_looks
    // lets every later look through.
    bool looks_allowed = false;
    bool stopped = false;

    void allow_looks() {
        std::lock_guard<std::mutex> guard(mutex);
        looks_allowed = true;
        changed.notify_all();
    }
    // The condition is tested before waiting, so a monitor that stopped before this call is not
    // missed. Returns false when 10 s pass without a stop.
    bool wait_until_stopped() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return stopped; });
    }
};

// Puts the pace in place for as long as it lives and takes it out in the destructor. Build it
// before the start whose monitor it should hold back. It cannot be copied, since the first copy to
// go would remove the pace that the other still relies on.
class PacedMonitor {
  public:
    explicit PacedMonitor(std::shared_ptr<MonitorPace> pace) {
        // Called on the monitor's thread: with false before a look, and with true once it has
        // stopped watching. The captured shared pointer keeps the pace alive for a monitor that
        // outlasts the test.
        set_exit_monitor_pace([pace](bool monitor_stopped) {
            std::unique_lock<std::mutex> lock(pace->mutex);
            if (monitor_stopped) {
                pace->stopped = true;
                pace->changed.notify_all();
                return;
            }
            // There is no deadline here, so a held monitor goes on only after the test calls
            // allow_looks.
            pace->changed.wait(lock, [&] { return pace->looks_allowed; });
            // Released before the sleep, so that the test's thread does not have to wait for the
            // mutex meanwhile.
            lock.unlock();
            std::this_thread::sleep_for(5ms);
        });
    }
    ~PacedMonitor() { set_exit_monitor_pace(nullptr); }
    PacedMonitor(const PacedMonitor &) = delete;
    PacedMonitor &operator=(const PacedMonitor &) = delete;
};

// Time that never moves: a restart that is scheduled stays waiting.
class StillClock : public RestartClock {
  public:
    // A restart due 1 s from now is still 1 s away at every later look.
    TimePoint now() override { return TimePoint(); }
    void wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &changed,
                    TimePoint) override {
        // Ignores the due time and returns after 5 ms or on a notification, so the worker keeps
        // looking and can still notice a cancelled restart or the end of the backend.
        changed.wait_for(lock, 5ms);
    }
};

// Whoever looks first after MediaMTX has ended, the monitor or a status call, reports it, and
// only once: the exit line, the state, the notification, the file removed, the storage manager
// stopped and one restart scheduled.
TEST_F(Supervisor, StatusAndMonitorReportAnEndedProcessExactlyOnce) {
    test::FakeScript script("exit:1");
    for (const bool status_first : {false, true}) {
        SCOPED_TRACE(status_first ? "a status looks first" : "the monitor looks first");
        auto pace = std::make_shared<MonitorPace>();
        // Declared before the backend, so the pace is in place when the monitor starts and is
        // removed only after the backend is gone.
        PacedMonitor paced(pace);
        host = std::make_shared<test::RecordingHost>();
        host->set_resource_directory(resources.resources());
        BackendOptions options;
        options.restart_clock = std::make_shared<StillClock>();
        Backend fresh(host, {}, options);
        ASSERT_TRUE(fresh.invoke("start_server", json{{"settings", resources.settings()}}).ok());
        if (status_first) {
            // The monitor waits before its first look while a status finds the end.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            bool running = true;
            // With the monitor held back, these calls are the only ones that can find the end, so
            // the loop finishes when a status has noticed it.
            while (running && std::chrono::steady_clock::now() < deadline) {
                auto answer = fresh.invoke("server_status", json());
                ASSERT_TRUE(answer.ok());
                running = answer->at("running").get<bool>();
                // The answer that saw the end already says a restart waits.
                EXPECT_EQ(answer->at("restarting").get<bool>(), !running);
            }
            ASSERT_FALSE(running);
        }
        // In the status-first round the monitor now takes its first look, finds the end already
        // dealt with and must add nothing. In the other round it is the one that finds it.
        pace->allow_looks();
        // Once the monitor has stopped it reports nothing more, so the counts below are final.
        ASSERT_TRUE(pace->wait_until_stopped());

        auto after = fresh.invoke("server_status", json());
        ASSERT_TRUE(after.ok());
        // Compares the text, so unlike the checks through status() this one also fixes the order
        // of the keys.
        EXPECT_EQ(after->dump(), R"({"running":false,"settings":null,"restarting":true})");
        const std::string exit_line = "MediaMTX exited with status exit code: 1.";
        EXPECT_EQ(count_events("mediamtx-log", {{"message", exit_line}, {"kind", "error"}}), 1);
        EXPECT_EQ(count_events("mediamtx-state", false), 1);
        EXPECT_EQ(host->ended_on_its_own(), std::vector<std::string>{exit_line});
        EXPECT_EQ(count_events("mediamtx-log",
                               {{"message", "Restarting MediaMTX in 1 s (attempt 1 of 6)."},
                                {"kind", "notice"}}),
                  1);
        EXPECT_FALSE(std::filesystem::exists(config_file));
        auto storage = fresh.state().storage_manager->lock();
        ASSERT_TRUE(storage.has_value());
        // The outer value is the lock on the slot, the inner one the manager itself: the slot can
        // be locked, but it holds no manager.
        EXPECT_FALSE((*storage)->has_value());
    }
}

TEST_F(Supervisor, StoppingWhileStoppedOnlyStopsALeftOverStorageManager) {
    // The test keeps its own pointer to the channel, so it can still ask about the stop after the
    // backend has dropped the handle.
    auto channel = std::make_shared<StopChannel>();
    **backend.state().storage_manager->lock() = StorageManagerHandle(channel);
    auto answer = backend.invoke("stop_server", json());
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(channel->should_stop());
    // No process was running, so neither a "stopped" line nor a state event may be sent.
    EXPECT_TRUE(host->events().empty());
}

TEST_F(Supervisor, TwoStartsInOneRunUseTheSameFile) {
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(start().ok()) << round;
        // The slot names the file while the server runs. Each stop deletes the file, so the second
        // round shows that it is written afresh under the same path.
        EXPECT_EQ(**backend.state().config_file.lock(), config_file);
        EXPECT_TRUE(std::filesystem::exists(config_file));
        ASSERT_TRUE(backend.invoke("stop_server", json()).ok());
        EXPECT_FALSE(std::filesystem::exists(config_file));
    }
    EXPECT_EQ(count_events("mediamtx-state", true), 2);
    EXPECT_EQ(count_events("mediamtx-state", false), 2);
}

TEST_F(Supervisor, ExitRequestEndsTheProcessSilentlyAndKeepsTheFile) {
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(host->wait_for_log("INF MediaMTX v1.20.1 (stand-in)"));
    const auto events_before = host->events().size();
    const auto started = std::chrono::steady_clock::now();
    backend.handle_exit_request();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The slot is already empty when the call returns, so nothing is left to end afterwards.
    EXPECT_FALSE(**backend.state().child->lock());
    // This differs from stop_server, which removes the file.
    EXPECT_TRUE(std::filesystem::exists(config_file));
    // Longer than the monitor's usual 500 ms between looks, so an exit wrongly taken for the
    // server's own would be reported by now.
    std::this_thread::sleep_for(700ms);
    // The readers may still pass on the stand-in's last lines; nothing else is sent.
    const auto events = host->events();
    for (std::size_t i = events_before; i < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "mediamtx-log");
        EXPECT_EQ(events[i].payload.at("message").get<std::string>().rfind("MediaMTX ", 0),
                  std::string::npos);
    }
    std::filesystem::remove(config_file);
}

TEST_F(Supervisor, APoisonedChildSlotFailsStartAndStop) {
    // Poisoned before anything was started, so both commands meet the unusable slot with no
    // process behind it.
    backend.state().child->poison();
    EXPECT_EQ(start().error(), "Process state is unavailable");
    EXPECT_EQ(backend.invoke("stop_server", json()).error(), "Process state is unavailable");
    // The start must fail on the slot before it leaves a configuration file behind.
    EXPECT_FALSE(std::filesystem::exists(config_file));
}

TEST(ResolveResource, PrefersTheResourceDirectoryAndNamesItWhenBothMiss) {
    test::TempDir temp;
    test::RecordingHost host;
    std::filesystem::create_directories(temp.path() / "res");
    std::filesystem::create_directories(temp.path() / "dev");
    std::ofstream(temp.path() / "res" / "both") << "x";
    std::ofstream(temp.path() / "dev" / "both") << "x";
    std::ofstream(temp.path() / "dev" / "dev-only") << "x";
    host.set_resource_directory(temp.path() / "res");
    host.set_development_resource_directory(temp.path() / "dev");

    // "both" exists in the two folders, so the answer shows which is asked first; "dev-only" then
    // shows the fallback.
    EXPECT_EQ(*resolve_resource(host, "both", ResourceKind::file), temp.path() / "res" / "both");
    EXPECT_EQ(*resolve_resource(host, "dev-only", ResourceKind::file),
              temp.path() / "dev" / "dev-only");
    // When both miss, the message gives the path in the resource directory, not the one in the
    // development folder.
    EXPECT_EQ(resolve_resource(host, "neither", ResourceKind::file).error(),
              "Bundled resource is missing: " + (temp.path() / "res" / "neither").string());
}

TEST(ResolveResource, OnlyAProgramIsFoundUnderItsExeName) {
    test::TempDir temp;
    test::RecordingHost host;
    // Neither "tool" nor "template.yml" exists under its plain name, so a lookup can succeed only
    // by accepting the added ".exe".
    std::ofstream(temp.path() / "tool.exe") << "x";
    std::ofstream(temp.path() / "template.yml.exe") << "x";
    host.set_resource_directory(temp.path());

    // The path comes back as it was asked for, without ".exe": the extension counts only in
    // deciding whether the program is there.
    EXPECT_EQ(*resolve_resource(host, "tool", ResourceKind::program), temp.path() / "tool");
    // The same extra extension does not help a plain file, which is reported missing under its own
    // name.
    EXPECT_EQ(resolve_resource(host, "template.yml", ResourceKind::file).error(),
              "Bundled resource is missing: " + (temp.path() / "template.yml").string());
}

} // namespace
} // namespace orlo
