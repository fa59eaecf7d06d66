// Random sequences of what the user and the world do, in any order, run against the backend
// with the stand-in as MediaMTX: starts, stops, the storage limit typed one keystroke at a time
// and then committed, folder edits, key rotations, MediaMTX killed (also in the moment the user
// presses Start or Stop), restart waits ending, status calls, a window opened, and the exit.
// After every step a model of the outcome is checked:
//  - no recording is deleted while the folder is within every limit that has stood for the
//    settle time, and the newest recording of a folder is never deleted;
//  - no MediaMTX runs with keys that were rotated away;
//  - after a stop by the user none runs, and none starts until the user starts one;
//  - each end of MediaMTX is reported once, as an exit line or as the user's stop;
//  - at most one MediaMTX runs at any time, and no error line appears but exit lines.
// The exit monitor looks only when a step lets it, and restart waits end only when a step
// moves the test's clock, so a sequence runs the same way each time. A failing sequence is
// cut down to the shortest that still fails and printed with its seed.
//
// More seeds by hand: ORLO_MODEL_SEEDS=1-500 ORLO_MODEL_STEPS=40 build/debug/tests/...

#include "core/base64.h"
#include "core/commands.h"
#include "core/exit_monitor.h"
#include "core/mediamtx_config.h"
#include "core/recordings.h"
#include "core/restarter.h"
#include "support/mediamtx_fixture.h"
#include "support/recording_host.h"
#include "support/scoped_env.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace orlo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr auto settle = 300ms;
constexpr auto pass_interval = 30ms;
// A storage pass under way when its limit is replaced finishes with the old one, so a limit
// counts as standing this long after it was replaced. A step of time passing outlasts it.
constexpr auto pass_slack = 600ms;
static_assert(pass_slack >= settle);
constexpr std::uint64_t gigabyte = 1'000'000'000;
constexpr auto deadline = 10s;

SteadyTime now() { return std::chrono::steady_clock::now(); }

template <typename Predicate> bool eventually(Predicate done, std::chrono::milliseconds within) {
    const auto until = now() + within;
    while (!done()) {
        if (now() > until) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Restart waits end when a step moves this clock. A read from the user's thread can be made
// slow, to let the exit monitor act in the middle of a command (a kill in the moment the user
// presses a button).
class ModelClock : public RestartClock {
  public:
    TimePoint now() override {
        if (m_slow_reads && std::this_thread::get_id() == m_user_thread) {
            std::this_thread::sleep_for(30ms);
        }
        return TimePoint() + std::chrono::milliseconds(m_elapsed.load());
    }
    void wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &changed,
                    TimePoint) override {
        changed.wait_for(lock, 2ms);
    }
    void advance(std::chrono::milliseconds by) { m_elapsed += by.count(); }
    void slow_reads_on_this_thread(bool slow) {
        m_user_thread = std::this_thread::get_id();
        m_slow_reads = slow;
    }

  private:
    std::atomic<std::int64_t> m_elapsed{0};
    std::atomic<bool> m_slow_reads{false};
    std::thread::id m_user_thread;
};

// Every exit monitor asks here before each look. It looks only when a step lets the monitors
// look once, or at once while they run free.
class MonitorGate {
  public:
    MonitorGate() : m_id(++next_id) {}

    void pace(bool stopped) {
        thread_local std::uint64_t known_gate = 0;
        std::unique_lock lock(m_mutex);
        if (known_gate != m_id) {
            known_gate = m_id;
            ++m_alive;
            ++m_arrived;
        }
        if (stopped) {
            --m_alive;
            m_changed.notify_all();
            return;
        }
        if (m_free) {
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            return;
        }
        ++m_waiting;
        m_changed.notify_all();
        const std::uint64_t round = m_round;
        m_changed.wait(lock, [&] { return m_round != round || m_free; });
        --m_waiting;
        ++m_let_through;
        m_changed.notify_all();
    }

    // Lets every waiting monitor look once, and waits until each has looked: it has gone
    // through the gate and come back to it, or ended.
    bool look_once(std::size_t expected_arrivals) {
        if (!all_waiting(expected_arrivals)) {
            return false;
        }
        std::unique_lock lock(m_mutex);
        const std::size_t looking = m_waiting;
        m_let_through = 0;
        ++m_round;
        m_changed.notify_all();
        return m_changed.wait_for(lock, deadline,
                                  [&] { return m_let_through >= looking && m_waiting == m_alive; });
    }
    void run_free(bool free) {
        std::unique_lock lock(m_mutex);
        m_free = free;
        m_changed.notify_all();
    }
    // Whether every monitor of the launches so far has come and now waits or has ended.
    bool all_waiting(std::size_t expected_arrivals) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(
            lock, deadline, [&] { return m_arrived >= expected_arrivals && m_waiting == m_alive; });
    }
    bool all_ended() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return m_alive == 0; });
    }

  private:
    static inline std::atomic<std::uint64_t> next_id{0};
    const std::uint64_t m_id;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_free = false;
    std::uint64_t m_round = 0;
    std::size_t m_alive = 0;
    std::size_t m_arrived = 0;
    std::size_t m_waiting = 0;
    std::size_t m_let_through = 0;
};

// What a step does, with its random choices made when the sequence is made, so that a
// shortened sequence replays the same choices.
enum class Kind {
    start,
    stop,
    type_limit,
    edit_folder,
    rotate,
    kill,
    start_as_it_dies,
    stop_as_it_dies,
    restart_wait_ends,
    status,
    monitor_looks,
    window_opens,
    segment_written,
    time_passes,
    exit,
};

struct Step {
    Kind kind;
    std::string text;        // the limit typed, or the key suffix of a rotation
    std::uint64_t bytes = 0; // the size of a new segment
};

std::string describe(const Step &step) {
    switch (step.kind) {
    case Kind::start:
        return "start";
    case Kind::stop:
        return "stop";
    case Kind::type_limit:
        return "type limit \"" + step.text + "\" and commit";
    case Kind::edit_folder:
        return "edit folder";
    case Kind::rotate:
        return "rotate keys";
    case Kind::kill:
        return "MediaMTX killed";
    case Kind::start_as_it_dies:
        return "MediaMTX killed as the user presses Start";
    case Kind::stop_as_it_dies:
        return "MediaMTX killed as the user presses Stop";
    case Kind::restart_wait_ends:
        return "a restart's wait ends";
    case Kind::status:
        return "server_status";
    case Kind::monitor_looks:
        return "the exit monitor looks";
    case Kind::window_opens:
        return "a window opens";
    case Kind::segment_written:
        return "a segment of " + std::to_string(step.bytes / 1'000'000) + " MB is written";
    case Kind::time_passes:
        return "the settle time passes";
    case Kind::exit:
        return "exit";
    }
    return "?";
}

std::vector<Step> make_sequence(std::uint32_t seed, int length) {
    std::mt19937 random(seed);
    // Weights, in the order of Kind up to the exit.
    const std::vector<int> weights = {10, 6, 12, 3, 8, 9, 3, 3, 10, 7, 7, 3, 18, 6};
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> limit(1, 6);
    std::uniform_int_distribution<std::uint64_t> segment(300, 900);
    std::vector<Step> steps;
    while (steps.size() < static_cast<std::size_t>(length)) {
        Step step{static_cast<Kind>(pick(random)), "", 0};
        // A recording writes segments one after another.
        if (!steps.empty() && steps.back().kind == Kind::segment_written && random() % 2 == 0) {
            step.kind = Kind::segment_written;
        }
        if (step.kind == Kind::type_limit) {
            // Sometimes a limit of two digits, so that the keystrokes pass through a lower one.
            step.text = std::to_string(limit(random));
            if (random() % 3 == 0) {
                step.text += std::to_string(limit(random) - 1);
            }
        } else if (step.kind == Kind::rotate) {
            step.text = std::to_string(random());
        } else if (step.kind == Kind::segment_written) {
            step.bytes = segment(random) * 1'000'000;
        }
        steps.push_back(step);
        // A crash mostly runs its course before anything else happens: the exit monitor sees
        // it, the restart's wait ends, and the server runs a while. An edit is often left
        // alone a while too.
        if (step.kind == Kind::kill && random() % 2 == 0) {
            steps.push_back(Step{Kind::monitor_looks, "", 0});
            steps.push_back(Step{Kind::restart_wait_ends, "", 0});
            steps.push_back(Step{Kind::time_passes, "", 0});
        } else if (step.kind == Kind::type_limit && random() % 2 == 0) {
            steps.push_back(Step{Kind::time_passes, "", 0});
        }
    }
    steps.push_back(Step{Kind::exit, "", 0});
    return steps;
}

std::string web_key(const std::string &suffix) {
    return "Basic " +
           encode_base64("tavrin-web-read:" + std::string(40 - suffix.size(), '0') + suffix);
}
std::string extension_key(const std::string &suffix) {
    return "Basic " + encode_base64("tavrin-extension-publish:" +
                                    std::string(40 - suffix.size(), 'f') + suffix);
}

// A MediaMTX the stand-in says it was: its process id and the configuration it was given.
struct Launch {
    pid_t pid = 0;
    std::string config;
};

// The state letter of a process ('Z' for ended but not yet waited for), nothing once it is
// gone altogether, and '?' while it cannot be read (a process in the middle of dying).
std::optional<char> process_state(pid_t pid) {
    const std::filesystem::path folder = "/proc/" + std::to_string(pid);
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        return std::nullopt;
    }
    std::string text;
    try {
        std::ifstream stat(folder / "stat");
        text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::exception &) {
        return '?';
    }
    const auto paren = text.rfind(") ");
    if (paren == std::string::npos || paren + 2 >= text.size()) {
        return std::filesystem::exists(folder, error) ? std::optional<char>('?') : std::nullopt;
    }
    return text[paren + 2];
}

bool process_alive(pid_t pid) {
    const auto state = process_state(pid);
    return state && *state != 'Z';
}

// Ended for sure: the backend's next look at it (this process is MediaMTX's parent) reaps it,
// or already has. A zombie in /proc is not enough: a killed MediaMTX with threads shows its
// main thread as a zombie while the others are still ending, and until they have, the
// backend's look finds it running.
bool process_ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;
    }
    return info.si_pid == pid;
}

struct Segment {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
};

// A storage limit the backend was given, from when to when (open while in force), and whether
// it stood at once (not lower than the one that stood before it) or only after the settle time.
struct LimitInForce {
    std::uint64_t bytes = 0;
    SteadyTime from;
    std::optional<SteadyTime> to;
    bool at_once = false;
};

// One run of one sequence: the backend, its world, and the model of what must hold.
class Run {
  public:
    Run() : m_backend(m_host, {}, options()) {
        set_exit_monitor_pace([gate = m_gate](bool stopped) { gate->pace(stopped); });
        m_host->set_resource_directory(m_resources.resources());
        std::filesystem::create_directories(m_pids);
        test::set_process_env("FAKE_MEDIAMTX_SCRIPT", "piddir:" + m_pids.string() + ";hang");
        m_settings = m_resources.settings();
        m_settings["retentionGigabytes"] = "3";
        m_folders = {m_resources.recordings() / "a", m_resources.recordings() / "b"};
        m_settings["outputDirectory"] = m_folders[0].string();
    }
    ~Run() {
        m_backend.handle_exit_request();
        m_gate->run_free(true);
        (void)m_gate->all_ended();
        set_exit_monitor_pace(nullptr);
        test::set_process_env("FAKE_MEDIAMTX_SCRIPT", std::nullopt);
        for (const Launch &launch : launches()) {
            if (process_alive(launch.pid)) {
                ::kill(launch.pid, SIGKILL);
            }
        }
        std::error_code ignored;
        std::filesystem::remove(test::config_file_of_this_process(), ignored);
    }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // Runs the steps in order; the first broken rule, named with the step that broke it.
    std::optional<std::string> play(const std::vector<Step> &steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            std::optional<std::string> broken = act(steps[i]);
            if (!broken) {
                broken = check();
            }
            if (broken) {
                return "after step " + std::to_string(i + 1) + " (" + describe(steps[i]) +
                       "): " + *broken;
            }
        }
        return std::nullopt;
    }

  private:
    BackendOptions options() {
        BackendOptions options;
        options.restart_clock = m_clock;
        options.storage_timing = StorageTiming{pass_interval, settle};
        return options;
    }

    Result<nlohmann::ordered_json> invoke(const std::string &command, json args = json()) {
        return m_backend.invoke(command, args);
    }
    json status() { return json::parse(invoke("server_status")->dump()); }

    std::vector<Launch> launches() {
        std::vector<Launch> found;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(m_pids, error)) {
            const std::string name = entry.path().filename().string();
            if (name.find('.') != std::string::npos) {
                continue;
            }
            std::ifstream file(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << file.rdbuf();
            found.push_back(Launch{static_cast<pid_t>(std::stol(name)), text.str()});
        }
        return found;
    }
    std::vector<Launch> alive() {
        std::vector<Launch> running;
        for (Launch &launch : launches()) {
            if (process_alive(launch.pid)) {
                running.push_back(std::move(launch));
            }
        }
        return running;
    }
    std::size_t log_count(const std::string &prefix) {
        std::size_t count = 0;
        for (const auto &event : m_host->events()) {
            if (event.name == "mediamtx-log" &&
                event.payload.at("message").get<std::string>().rfind(prefix, 0) == 0) {
                ++count;
            }
        }
        return count;
    }

    // Waits until what the last step set going has come to rest: every launch has written its
    // file and its exit monitor waits for the next look, and the restarter is not launching.
    std::optional<std::string> settle_down() {
        auto restarter = m_backend.app().restarter.lock();
        const bool idle = eventually(
            [&] {
                const auto pending = restarter->pending();
                return !pending.launching && (!pending.due || *pending.due > m_clock->now());
            },
            deadline);
        if (!idle) {
            return std::string("the restarter did not come to rest");
        }
        const std::size_t started = log_count("MediaMTX process started.");
        if (!eventually([&] { return launches().size() >= started; }, deadline)) {
            return std::string("a launch never said it ran");
        }
        if (!m_gate->all_waiting(started)) {
            return std::string("an exit monitor did not come back");
        }
        return std::nullopt;
    }

    void kill_running() {
        for (const Launch &launch : alive()) {
            ::kill(launch.pid, SIGKILL);
            (void)eventually([&] { return process_ended(launch.pid); }, deadline);
            ++m_unreported_ends;
        }
    }
    // Whoever looks first reports the ends nobody has looked at yet.
    void ends_looked_at() {
        m_reported_ends += m_unreported_ends;
        m_unreported_ends = 0;
    }

    // A limit the backend took, at `at` (taken before it was sent).
    void limit_sent(std::uint64_t bytes, SteadyTime at = now()) {
        if (!m_limits.empty()) {
            LimitInForce &last = m_limits.back();
            if (!last.at_once && at - last.from >= settle) {
                m_standing = last.bytes;
            }
            last.to = at;
        }
        const bool at_once = !m_standing || bytes >= *m_standing;
        if (at_once) {
            m_standing = bytes;
        }
        m_limits.push_back(LimitInForce{bytes, at, std::nullopt, at_once});
    }
    std::uint64_t limit_bytes() const {
        return std::stoull(m_settings["retentionGigabytes"].get<std::string>()) * gigabyte;
    }

    std::optional<std::string> start() {
        const bool nothing_runs = alive().empty();
        const SteadyTime sent = now();
        auto started = invoke("start_server", {{"settings", m_settings}});
        if (started) {
            // A refused start leaves the storage manager that runs as it was.
            limit_sent(limit_bytes(), sent);
            ends_looked_at();
            m_stopped_by_user = false;
        } else if (nothing_runs) {
            return "the user's start failed while no MediaMTX ran: " + started.error();
        }
        return std::nullopt;
    }
    std::optional<std::string> stop() {
        auto stopped = invoke("stop_server");
        if (!stopped) {
            return "stop failed: " + stopped.error();
        }
        // An end nobody looked at is the user's stop now.
        m_unreported_ends = 0;
        m_stopped_by_user = true;
        return std::nullopt;
    }

    std::optional<std::string> act(const Step &step) {
        switch (step.kind) {
        case Kind::start:
            if (auto broken = start()) {
                return broken;
            }
            break;
        case Kind::stop:
            if (auto broken = stop()) {
                return broken;
            }
            break;
        case Kind::type_limit: {
            // Select all and type: the field reads each prefix in turn; every keystroke is
            // sent, as a page that sends on every input would.
            for (std::size_t typed = 1; typed <= step.text.size(); ++typed) {
                m_settings["retentionGigabytes"] = step.text.substr(0, typed);
                // After a stop nothing enforces a limit: the next start brings the field's.
                if (!m_stopped_by_user) {
                    limit_sent(limit_bytes());
                }
                (void)invoke("update_storage_manager",
                             {{"settings",
                               {{"outputDirectory", m_settings["outputDirectory"]},
                                {"retentionGigabytes", m_settings["retentionGigabytes"]}}}});
            }
            break;
        }
        case Kind::edit_folder:
            m_folder = 1 - m_folder;
            m_settings["outputDirectory"] = m_folders[m_folder].string();
            (void)invoke("update_storage_manager",
                         {{"settings",
                           {{"outputDirectory", m_settings["outputDirectory"]},
                            {"retentionGigabytes", m_settings["retentionGigabytes"]}}}});
            break;
        case Kind::rotate: {
            // As the page rotates: a running (or restarting) server is stopped and started
            // again with the new keys; a stopped one only gets new keys for its next start.
            const json before = status();
            const bool runs = before.at("running").get<bool>() ||
                              before.value("restarting", json(false)).get<bool>();
            ends_looked_at();
            m_rotated_away.push_back(m_settings["webAuth"].get<std::string>());
            m_rotated_away.push_back(m_settings["extensionAuth"].get<std::string>());
            m_settings["webAuth"] = web_key(step.text);
            m_settings["extensionAuth"] = extension_key(step.text);
            if (runs) {
                if (auto broken = stop()) {
                    return broken;
                }
                if (auto broken = start()) {
                    return broken;
                }
            }
            break;
        }
        case Kind::kill:
            kill_running();
            break;
        case Kind::start_as_it_dies:
        case Kind::stop_as_it_dies: {
            kill_running();
            const std::size_t killed = m_unreported_ends;
            m_gate->run_free(true);
            m_clock->slow_reads_on_this_thread(true);
            auto broken = step.kind == Kind::start_as_it_dies ? start() : stop();
            m_clock->slow_reads_on_this_thread(false);
            m_gate->run_free(false);
            // The monitor may have looked first and reported the end, or the user's command
            // may have found it: one or the other, never both.
            if (log_count("MediaMTX exited with status") > m_reported_ends) {
                m_reported_ends += killed;
                m_unreported_ends = 0;
            } else if (step.kind == Kind::start_as_it_dies) {
                ends_looked_at();
            }
            if (broken) {
                return broken;
            }
            break;
        }
        case Kind::restart_wait_ends:
            m_clock->advance(31s);
            break;
        case Kind::status:
            (void)status();
            ends_looked_at();
            break;
        case Kind::monitor_looks:
            if (!m_gate->look_once(log_count("MediaMTX process started."))) {
                return std::string("the exit monitor did not look");
            }
            ends_looked_at();
            break;
        case Kind::window_opens:
            (void)status();
            ends_looked_at();
            (void)invoke("claim_start_on_open");
            break;
        case Kind::segment_written: {
            const std::filesystem::path folder = recordings_folder(m_folders[m_folder]);
            std::filesystem::create_directories(folder);
            const auto path = folder / ("segment" + std::to_string(++m_segments) + ".mp4");
            { std::ofstream file(path, std::ios::binary); }
            // Sparse: the size counts, the disk is not used.
            std::filesystem::resize_file(path, step.bytes);
            std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                                       1h + std::chrono::seconds(m_segments));
            m_written[m_folder].push_back(Segment{path, step.bytes});
            break;
        }
        case Kind::time_passes:
            std::this_thread::sleep_for(pass_slack + 4 * pass_interval);
            break;
        case Kind::exit:
            m_backend.handle_exit_request();
            m_stopped_by_user = true;
            m_unreported_ends = 0;
            break;
        }
        return settle_down();
    }

    // The limits that stood at some moment since `since`: in force for the settle time, or
    // at once when not lower than the one standing before.
    std::vector<std::uint64_t> limits_standing_since(SteadyTime since) const {
        std::vector<std::uint64_t> standing;
        const SteadyTime at = now();
        for (const LimitInForce &limit : m_limits) {
            const SteadyTime stood_from = limit.at_once ? limit.from : limit.from + settle;
            const SteadyTime stood_until = limit.to ? *limit.to + pass_slack : at;
            if (stood_from <= stood_until && stood_from <= at && stood_until >= since) {
                standing.push_back(limit.bytes);
            }
        }
        return standing;
    }

    std::optional<std::string> check_recordings() {
        const SteadyTime since =
            m_checked.size() >= 2 ? m_checked[m_checked.size() - 2] : SteadyTime();
        const std::vector<std::uint64_t> standing = limits_standing_since(since);
        for (std::vector<Segment> &written : m_written) {
            if (written.empty()) {
                continue;
            }
            // Looked at newest first: a pass that runs meanwhile deletes oldest first, so what
            // is seen gone is always older than what is seen kept, as at one moment.
            std::vector<Segment> kept;
            std::vector<Segment> gone;
            for (auto segment = written.rbegin(); segment != written.rend(); ++segment) {
                (std::filesystem::exists(segment->path) ? kept : gone).push_back(*segment);
            }
            std::reverse(kept.begin(), kept.end());
            std::reverse(gone.begin(), gone.end());
            if (gone.empty()) {
                continue;
            }
            const std::string folder = written.front().path.parent_path().string();
            if (kept.empty()) {
                return "the newest recording in " + folder + " was deleted";
            }
            // Oldest first: nothing newer than a kept segment may go.
            const std::string oldest_kept = kept.front().path.filename().string();
            for (const Segment &segment : gone) {
                const auto index = [&](const Segment &s) {
                    return std::find_if(written.begin(), written.end(),
                                        [&](const Segment &w) { return w.path == s.path; }) -
                           written.begin();
                };
                if (index(segment) > index(kept.front())) {
                    return segment.path.filename().string() + " was deleted before the older " +
                           oldest_kept;
                }
            }
            std::uint64_t remaining = 0;
            for (const Segment &segment : kept) {
                remaining += segment.bytes;
            }
            // The last one deleted must have been needed to get within a limit that stood.
            const std::uint64_t before_last = remaining + gone.back().bytes;
            const auto free = recordings_free_bytes(written.front().path.parent_path());
            const bool disk_short = !free || *free < 2 * minimum_disk_reserve_bytes;
            const bool justified =
                disk_short || std::any_of(standing.begin(), standing.end(),
                                          [&](std::uint64_t l) { return before_last > l; });
            if (!justified) {
                std::string limits;
                for (const std::uint64_t limit : standing) {
                    limits += " " + std::to_string(limit / gigabyte);
                }
                return "recordings were deleted down to " + std::to_string(remaining) +
                       " bytes in " + folder + " while the limits that stood (GB:" + limits +
                       ") allowed " + std::to_string(before_last);
            }
            written = kept;
        }
        return std::nullopt;
    }

    std::optional<std::string> check() {
        m_checked.push_back(now());
        const std::vector<Launch> running = alive();
        if (running.size() > 1) {
            return std::to_string(running.size()) + " MediaMTX processes run at once";
        }
        if (m_stopped_by_user && !running.empty()) {
            return std::string("MediaMTX runs after the user stopped it");
        }
        for (const Launch &launch : running) {
            for (const std::string &key : m_rotated_away) {
                auto credentials = parse_authorization_key(key);
                if (credentials && launch.config.find(hashed_password(credentials->password)) !=
                                       std::string::npos) {
                    return std::string("MediaMTX runs with a key that was rotated away");
                }
            }
        }
        const std::size_t exit_lines = log_count("MediaMTX exited with status");
        if (exit_lines != m_reported_ends || m_host->ended_on_its_own().size() != exit_lines) {
            return std::to_string(m_reported_ends) + " end(s) should have been reported, but " +
                   std::to_string(exit_lines) + " exit line(s) and " +
                   std::to_string(m_host->ended_on_its_own().size()) + " notification(s) came";
        }
        for (const std::string &line : m_host->log_lines()) {
            if (line.rfind("error: ", 0) == 0 &&
                line.rfind("error: MediaMTX exited with status", 0) != 0 &&
                line.rfind("error: MediaMTX keeps exiting", 0) != 0) {
                return "an error line: " + line.substr(7);
            }
        }
        return check_recordings();
    }

    std::shared_ptr<ModelClock> m_clock = std::make_shared<ModelClock>();
    std::shared_ptr<MonitorGate> m_gate = std::make_shared<MonitorGate>();
    std::shared_ptr<test::RecordingHost> m_host = std::make_shared<test::RecordingHost>();
    test::MediaMtxResources m_resources;
    std::filesystem::path m_pids = m_resources.root() / "launches";
    Backend m_backend;

    json m_settings;
    std::vector<std::filesystem::path> m_folders;
    int m_folder = 0;
    int m_segments = 0;
    std::vector<std::vector<Segment>> m_written = std::vector<std::vector<Segment>>(2);
    std::vector<std::string> m_rotated_away;
    bool m_stopped_by_user = true;
    std::size_t m_unreported_ends = 0;
    std::size_t m_reported_ends = 0;
    std::vector<LimitInForce> m_limits;
    std::optional<std::uint64_t> m_standing;
    std::vector<SteadyTime> m_checked;
};

std::optional<std::string> play(const std::vector<Step> &steps) {
    Run run;
    return run.play(steps);
}

// The shortest sequence found that still breaks a rule: steps are left out one at a time,
// from the end, as long as the rest still fails.
std::vector<Step> shorten(std::vector<Step> steps, std::string &failure) {
    int replays = 0;
    bool shorter = true;
    while (shorter && replays < 80) {
        shorter = false;
        for (std::size_t i = steps.size() - 1; i-- > 0 && replays < 80;) {
            std::vector<Step> candidate = steps;
            candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(i));
            ++replays;
            if (auto broken = play(candidate)) {
                steps = std::move(candidate);
                failure = *broken;
                shorter = true;
            }
        }
    }
    return steps;
}

std::pair<std::uint32_t, std::uint32_t> seeds() {
    if (const char *range = std::getenv("ORLO_MODEL_SEEDS")) {
        const std::string text = range;
        const auto dash = text.find('-');
        const auto first = static_cast<std::uint32_t>(std::stoul(text.substr(0, dash)));
        return {first, dash == std::string::npos
                           ? first
                           : static_cast<std::uint32_t>(std::stoul(text.substr(dash + 1)))};
    }
    return {1, 10};
}

TEST(BackendModel, EveryRuleHoldsWhateverHappensInWhateverOrder) {
    const char *steps_text = std::getenv("ORLO_MODEL_STEPS");
    const int length = steps_text != nullptr ? std::atoi(steps_text) : 30;
    const auto [first, last] = seeds();
    for (std::uint32_t seed = first; seed <= last; ++seed) {
        const std::vector<Step> steps = make_sequence(seed, length);
        auto broken = play(steps);
        if (!broken) {
            continue;
        }
        std::string failure = *broken;
        const std::vector<Step> shortest = shorten(steps, failure);
        std::string story;
        for (std::size_t i = 0; i < shortest.size(); ++i) {
            story += "\n  " + std::to_string(i + 1) + ". " + describe(shortest[i]);
        }
        ADD_FAILURE() << "seed " << seed << " (ORLO_MODEL_SEEDS=" << seed << "): " << *broken
                      << "\nshortest failing sequence, " << failure << ":" << story;
    }
}

} // namespace
} // namespace orlo
