#pragma once

#include "common/result.h"
#include "core/alerts.h"
#include "core/restarter.h"
#include "core/state.h"
#include "core/stream_health.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orlo {

// How a backend is set up beyond its host. The defaults are the product's.
struct BackendOptions {
    // Time for the restarts after an unexpected end; the steady clock when absent.
    std::shared_ptr<RestartClock> restart_clock;
    // The program an entry for a start with the computer names; this executable when absent.
    std::optional<std::filesystem::path> program;
    StorageTiming storage_timing;
};

// The backend the page talks to: owns ProcessState and answers commands by name. Command
// bodies run one at a time on the thread that calls invoke (in the shell, its command thread).
class Backend {
  public:
    // `clock` times the stream's figures and the status line's reuse; tests give their own.
    explicit Backend(std::shared_ptr<Host> host, StatusClock clock = {},
                     BackendOptions options = {});
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;
    // Drops a waiting restart and ends the restart worker; MediaMTX is left to the exit request.
    ~Backend();

    // Decodes `args` (absent or null for commands without arguments) and runs the body.
    // Answers the JSON result, or one error text: the bridge's own for an unknown command or
    // bad arguments, else the body's. Never throws.
    Result<nlohmann::ordered_json> invoke(std::string_view command, const nlohmann::json &args);

    // Runs at application exit: drops a waiting restart, stops the storage manager and ends a
    // running MediaMTX.
    void handle_exit_request();

    // Whether a close request of the window should hide it instead: the minimize-to-tray flag,
    // read under its lock; a poisoned flag lets the close proceed. Any thread.
    bool hides_window_on_close();

    // Brings the tray's status line up to date and returns it; the host is told when it
    // changed. Meant to be called every 5 s on the command thread, whether or not a page is
    // open. Without a server the line is "Offline" and nothing is asked. While one runs, a
    // media status answer the page had in the last 5 s is reused; otherwise the control API is
    // asked as media_status does, with the read key of the last start, and may block as long
    // (2 s to connect plus 2 s per silent receive). What it found, and the storage manager's
    // passes since the last call, go to the alerts: what they say is logged and handed to the
    // host's notify_user.
    std::string refresh_status_line();

    // Whether a restart after an unexpected end is waiting or being launched. Any thread.
    bool restart_pending() { return m_restarter->restart_pending(); }

    const App &app() const { return m_app; }
    ProcessState &state() { return *m_app.state; }

  private:
    using Body = std::function<Result<nlohmann::ordered_json>(const nlohmann::json &args)>;
    // What the status line remembers: the last line the host was given, and the page's last
    // media status answer from a running server with the moment it came.
    struct StatusLineMemory {
        std::optional<std::string> shown;
        std::optional<std::chrono::steady_clock::time_point> page_answer_at;
        std::string page_line;
        // Whether that answer saw video; empty when the control API could not be asked.
        std::optional<bool> page_receiving;
    };

    // Tells the host `line` unless it is the line it already shows.
    void show_status_line(const std::string &line);
    // Hands the alerts what the refresh found and tells the user what they say.
    void watch_alerts(const StreamSample &sample);
    void tell(const AlertOutcome &outcome);
    Status restart_server();
    Result<std::filesystem::path> program() const;

    App m_app;
    StatusClock m_clock;
    Guarded<BitrateMeter> m_bitrate;
    Guarded<StatusLineMemory> m_status_line;
    // Taken alone, never with a slot or another of these records.
    Guarded<Alerts> m_alerts;
    std::shared_ptr<Restarter> m_restarter;
    std::optional<std::filesystem::path> m_program;
    std::atomic<bool> m_start_on_open_claimed{false};
    // The last log line the user cleared, by its number; 0 when the log was never cleared.
    std::atomic<std::uint64_t> m_log_cleared_through{0};
    std::map<std::string, Body, std::less<>> m_commands;
};

} // namespace orlo
