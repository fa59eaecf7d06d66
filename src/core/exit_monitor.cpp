/*
 * Polls a launched process from a detached thread and, once it has ended, clears what the shared
 * state holds about it before announcing the end. Each look keeps the child slot locked from the
 * query through the report, so another holder of that lock cannot report the same end. The emptied
 * slot then tells a monitor that someone else got there first.
 */
#include "core/exit_monitor.h"

#include "core/events.h"
#include "core/restarter.h"
#include "core/storage_manager.h"
#include "platform/fs.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace orlo {
namespace {

constexpr auto poll_interval = std::chrono::milliseconds(500);

std::mutex pace_mutex;
std::function<void(bool)> pace_for_tests;

std::function<void(bool)> current_pace() {
    std::lock_guard<std::mutex> guard(pace_mutex);
    // Handed out as a copy, so a pace that blocks does so without holding pace_mutex.
    return pace_for_tests;
}

// One look at the process. Returns whether the monitor should keep watching.
bool check_once(const App &app, const ChildProcessRecord *watched) {
    ProcessState &state = *app.state;
    auto child_lock = state.child->lock();
    // A record other than ours belongs to a later launch with its own monitor.
    if (!child_lock || (*child_lock)->get() != watched) {
        return false;
    }
    auto ended = (*child_lock)->get()->try_wait();
    if (!ended) {
        emit_log(*app.host, "Could not monitor MediaMTX: " + ended.error(), LogKind::error);
        // The record stays in the slot, so a later server_status can still find the end and report
        // it.
        return false;
    }
    if (!ended->has_value()) {
        return true;
    }
    report_server_end(app, **child_lock, **ended, AfterEnd::restart);
    return false;
}

} // namespace

void report_server_end(const App &app, std::unique_ptr<ChildProcessRecord> &record,
                       const ExitStatus &status, AfterEnd after) {
    ProcessState &state = *app.state;
    // Destroys the record, so status must not refer to anything inside it.
    record.reset();
    if (auto running = state.running_settings->lock()) {
        (*running)->reset();
    }
    std::optional<std::filesystem::path> config_file;
    if (auto config_slot = state.config_file.lock()) {
        // A moved-from optional still counts as holding a value, hence the reset that follows.
        config_file = std::move(**config_slot);
        (*config_slot)->reset();
    }
    stop_storage_manager(state);
    if (config_file) {
        (void)platform::remove_file(*config_file);
    }
    const std::string exit_line = "MediaMTX exited with status " + status.text + ".";
    emit_log(*app.host, exit_line, LogKind::error);
    emit_state(*app.host, false);
    try {
        app.host->server_ended_on_its_own(exit_line);
    } catch (...) {
        // Like an undeliverable event: nobody could act on the failure.
    }
    if (after == AfterEnd::restart) {
        // Once the restarter is gone, the end is still reported but nothing restarts.
        if (auto restarter = app.restarter.lock()) {
            restarter->ended_on_its_own();
        }
    }
}

void start_exit_monitor(const App &app, const ChildProcessRecord *watched) {
    // Captures copies because the detached thread can outlive the caller's app.
    std::thread([app, watched, pace = current_pace()] {
        do {
            if (pace) {
                pace(false);
            } else {
                std::this_thread::sleep_for(poll_interval);
            }
        } while (check_once(app, watched));
        if (pace) {
            pace(true);
        }
    }).detach();
}

void set_exit_monitor_pace(std::function<void(bool stopped)> pace) {
    std::lock_guard<std::mutex> guard(pace_mutex);
    pace_for_tests = std::move(pace);
}

} // namespace orlo
