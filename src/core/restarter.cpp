/*
 * Relaunches a server that ended unexpectedly, with growing waits, from one worker thread. Other
 * threads change the flags and the due time under m_mutex and notify m_changed; run() sleeps on
 * that condition, looks at the state again after a wake, and launches once the due time has come.
 * The mutex is free during a launch, and m_launching marks that span so that a user's start or
 * stop can wait for it to finish.
 */
#include "core/restarter.h"

#include "core/events.h"

#include <string>

namespace orlo {
namespace {

constexpr const char *gave_up_line =
    "MediaMTX keeps exiting; it will not be restarted until you start it again.";
constexpr const char *gave_up_title = "Media server stopped";

class SteadyRestartClock : public RestartClock {
  public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &changed,
                    TimePoint deadline) override {
        changed.wait_until(lock, deadline);
    }
};

} // namespace

std::shared_ptr<RestartClock> steady_restart_clock() {
    return std::make_shared<SteadyRestartClock>();
}

Restarter::Restarter(std::shared_ptr<Host> host, std::shared_ptr<RestartClock> clock,
                     std::function<Status()> launch)
    : m_host(std::move(host)), m_clock(std::move(clock)), m_launch(std::move(launch)),
      m_run_started(m_clock->now()) {
    // Started in the body, once every other member that run() reads has its value.
    m_worker = std::thread([this] { run(); });
}

Restarter::~Restarter() { shutdown(); }

void Restarter::set_enabled(bool enabled) {
    std::unique_lock lock(m_mutex);
    m_enabled = enabled;
    if (!enabled) {
        // Needs no notification: the worker wakes at the old deadline at the latest, finds m_due
        // empty and sleeps on.
        m_due.reset();
    }
}

void Restarter::started_by_user() {
    std::unique_lock lock(m_mutex);
    m_wanted = true;
    drop_pending_locked(lock);
    // Cleared only after the wait above, as a launch that failed meanwhile may have raised the
    // count.
    m_restarts_in_row = 0;
    m_run_started = m_clock->now();
}

void Restarter::cancel() {
    std::unique_lock lock(m_mutex);
    m_wanted = false;
    drop_pending_locked(lock);
}

void Restarter::drop_pending_locked(std::unique_lock<std::mutex> &lock) {
    m_due.reset();
    m_changed.notify_all();
    // A launch under way is let finish, so the caller acts on what it started.
    m_changed.wait(lock, [this] { return !m_launching; });
    // If that launch failed, run() may have set a new due time before it let go of the lock; this
    // drops it too.
    m_due.reset();
}

void Restarter::ended_on_its_own() {
    std::unique_lock lock(m_mutex);
    if (m_stopping || !m_enabled || !m_wanted) {
        return;
    }
    schedule_after_end_locked();
}

bool Restarter::restart_pending() {
    std::unique_lock lock(m_mutex);
    return m_due.has_value() || m_launching;
}

Restarter::Pending Restarter::pending() {
    std::unique_lock lock(m_mutex);
    return Pending{m_launching, m_due};
}

void Restarter::schedule_after_end_locked() {
    const auto now = m_clock->now();
    if (now - m_run_started >= steady_run) {
        m_restarts_in_row = 0;
    }
    // Checked before waits is indexed, which keeps the index within 0 to 5. The third quick end in
    // a row finds a count of 2, so it waits 4 s and logs attempt 3 of 6.
    if (m_restarts_in_row == attempts) {
        m_restarts_in_row = 0;
        emit_log(*m_host, gave_up_line, LogKind::error);
        try {
            m_host->notify_user(gave_up_title, gave_up_line);
        } catch (...) {
            // Like an undeliverable event: nobody could act on the failure.
        }
        return;
    }
    const auto wait = waits.at(m_restarts_in_row);
    ++m_restarts_in_row;
    emit_log(*m_host,
             "Restarting MediaMTX in " + std::to_string(wait.count()) + " s (attempt " +
                 std::to_string(m_restarts_in_row) + " of " + std::to_string(attempts) + ").",
             LogKind::notice);
    m_due = now + wait;
    m_changed.notify_all();
}

void Restarter::shutdown() {
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_due.reset();
        m_changed.notify_all();
    }
    // A second call, such as the destructor's after an explicit shutdown, finds nothing left to
    // join; a thread cannot join itself.
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) {
        m_worker.join();
    }
}

void Restarter::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (!m_due) {
            m_changed.wait(lock);
            continue;
        }
        if (m_clock->now() < *m_due) {
            m_clock->wait_until(lock, m_changed, *m_due);
            continue;
        }
        m_due.reset();
        // Set before the lock is released, so that drop_pending_locked() cannot miss a launch
        // about to begin.
        m_launching = true;
        m_run_started = m_clock->now();
        lock.unlock();
        Status launched = m_launch();
        lock.lock();
        m_launching = false;
        m_changed.notify_all();
        if (!launched && !m_stopping && m_enabled) {
            // A start that fails (a port taken meanwhile, a recordings folder gone) is an end
            // as quick as any: it is reported, and counts as one more restart in a row.
            emit_log(*m_host, launched.error(), LogKind::error);
            schedule_after_end_locked();
        }
    }
}

} // namespace orlo
