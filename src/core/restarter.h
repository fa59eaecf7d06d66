#pragma once

#include "common/result.h"
#include "core/host.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace orlo {

// Time as the restarter reads it. The product uses the steady clock; tests pass their own to
// run the schedule without waiting it out.
class RestartClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~RestartClock() = default;

    virtual TimePoint now() = 0;

    // Blocks on `changed` (its mutex held through `lock`) until `deadline` by this clock, a
    // notification, or a spurious wake; the caller looks again either way.
    virtual void wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &changed,
                            TimePoint deadline) = 0;
};

// The steady clock, waiting for real.
std::shared_ptr<RestartClock> steady_restart_clock();

// Starts MediaMTX again after it ended on its own: waits 1, 2, 4, 8, 16 and 30 s before the
// 1st to 6th restart in a row, starts the count again after a run of at least 60 s, and gives
// up when the 6th restart in a row also ended sooner. The launches come from one worker thread
// that lives as long as this object, so a child tied to the life of its launching thread
// survives them.
//
// Lock order: the child slot of ProcessState before this object's own lock; nothing is called
// while the own lock is held except the host's non-blocking event and notification functions.
class Restarter {
  public:
    static constexpr std::size_t attempts = 6;
    static constexpr std::array<std::chrono::seconds, attempts> waits = {
        std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
        std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30)};
    static constexpr std::chrono::seconds steady_run = std::chrono::seconds(60);

    // `launch` starts MediaMTX with the settings of the last start; it is only ever called on
    // the worker thread.
    Restarter(std::shared_ptr<Host> host, std::shared_ptr<RestartClock> clock,
              std::function<Status()> launch);
    Restarter(const Restarter &) = delete;
    Restarter &operator=(const Restarter &) = delete;
    ~Restarter();

    // Turns restarts on or off (on at first). Off also drops a restart that is waiting.
    void set_enabled(bool enabled);

    // A start asked for by the user: drops a waiting restart (waiting for one being launched to
    // finish), and counts from this start as a fresh run with no restart behind it. Called
    // before the start, and again after it succeeded, for an end reported in between.
    void started_by_user();

    // A stop asked for by the user: drops a waiting restart, waiting for one being launched to
    // finish, so that the caller stops what it launched. Until the user starts again, an end
    // reported meanwhile (MediaMTX dying as the user pressed Stop) restarts nothing.
    void cancel();

    // Told by the exit monitor, after the exit line and the stopped state, that MediaMTX ended
    // without being asked to. Logs and schedules the next restart, or gives up. Any thread.
    void ended_on_its_own();

    // Whether a restart is waiting to be launched.
    bool restart_pending();

    // What the worker is about: a launch under way, and when the next one is due. For tests
    // that must know the worker is idle before they judge what it did.
    struct Pending {
        bool launching = false;
        std::optional<RestartClock::TimePoint> due;
    };
    Pending pending();

    // Drops a waiting restart and ends the worker, joining it. Nothing is restarted afterwards.
    // Not from the worker itself.
    void shutdown();

  private:
    void run();
    void schedule_after_end_locked();
    void drop_pending_locked(std::unique_lock<std::mutex> &lock);

    std::shared_ptr<Host> m_host;
    std::shared_ptr<RestartClock> m_clock;
    std::function<Status()> m_launch;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_enabled = true;
    // Whether the user wants a server: from their start until their stop.
    bool m_wanted = true;
    bool m_stopping = false;
    bool m_launching = false;
    std::size_t m_restarts_in_row = 0;
    RestartClock::TimePoint m_run_started{};
    std::optional<RestartClock::TimePoint> m_due;
    std::thread m_worker;
};

} // namespace orlo
