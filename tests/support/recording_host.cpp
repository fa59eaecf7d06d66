/*
 * Stores what the host is told in growing lists, so that a test can inspect them while other
 * threads are still reporting. One mutex guards the lists and the preset answers. Readers return
 * copies, and the setters change what later calls are answered with. Events, notifications and
 * status lines also signal m_changed, on which the wait functions sleep. The tray item follows the
 * same pattern with a mutex and a condition variable of its own.
 */
#include "support/recording_host.h"

namespace orlo::test {

// Name and payload are copied into the record, so the caller's view may end after the call. The
// lock is released before the signal, so a woken waiter need not block on it again.
void RecordingHost::emit_event(std::string_view name, const nlohmann::ordered_json &payload) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back({std::string(name), payload});
    }
    m_changed.notify_all();
}

// Wakes no waiter: the condition in wait_for sees m_events alone, so this list is read directly.
void RecordingHost::server_ended_on_its_own(const std::string &exit_line) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_ended_on_its_own.push_back(exit_line);
}

void RecordingHost::notify_user(const std::string &title, const std::string &text) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_notifications.push_back(title + ": " + text);
    }
    m_changed.notify_all();
}

void RecordingHost::set_status_line(const std::string &text) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_status_lines.push_back(text);
    }
    // A waiter woken by this only checks its condition on the events again and goes back to sleep
    // if it does not hold.
    m_changed.notify_all();
}

std::vector<std::string> RecordingHost::status_lines() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_status_lines;
}

std::vector<std::string> RecordingHost::notifications() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_notifications;
}

std::vector<std::string> RecordingHost::ended_on_its_own() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_ended_on_its_own;
}

Result<std::filesystem::path> RecordingHost::resource_directory() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_resources;
}

std::optional<std::filesystem::path> RecordingHost::development_resource_directory() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_dev_resources;
}

void RecordingHost::set_resource_directory(Result<std::filesystem::path> dir) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_resources = std::move(dir);
}

void RecordingHost::set_development_resource_directory(std::optional<std::filesystem::path> dir) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_dev_resources = std::move(dir);
}

// The name is recorded whatever the answer is, and the answer is not used up: repeated calls get
// the same one until set_save_path changes it.
Result<std::optional<std::filesystem::path>>
RecordingHost::choose_save_path(const std::string &suggested_name) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_suggested_save_names.push_back(suggested_name);
    return m_save_path;
}

// The answer takes three forms: an error, an empty optional for a cancelled dialog, or a path.
void RecordingHost::set_save_path(Result<std::optional<std::filesystem::path>> answer) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_save_path = std::move(answer);
}

std::vector<std::string> RecordingHost::suggested_save_names() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_suggested_save_names;
}

std::vector<RecordedEvent> RecordingHost::events() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
}

std::vector<std::string> RecordingHost::log_lines() {
    std::vector<std::string> lines;
    // events() takes and releases the lock itself. Holding m_mutex here as well would lock a
    // non-recursive mutex twice.
    for (const auto &event : events()) {
        if (event.name == "mediamtx-log") {
            lines.push_back(event.payload.at("kind").get<std::string>() + ": " +
                            event.payload.at("message").get<std::string>());
        }
    }
    return lines;
}

// `done` runs with m_mutex held, so it must look only at the vector it is given and not call back
// into this host. It is checked before the first sleep, so an event already recorded returns at
// once.
bool RecordingHost::wait_for(const std::function<bool(const std::vector<RecordedEvent> &)> &done,
                             std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, deadline, [&] { return done(m_events); });
}

bool RecordingHost::wait_for_log(const std::string &message, std::chrono::milliseconds deadline) {
    return wait_for(
        [&](const std::vector<RecordedEvent> &events) {
            for (const auto &event : events) {
                if (event.name == "mediamtx-log" && event.payload.at("message") == message) {
                    return true;
                }
            }
            return false;
        },
        deadline);
}

void RecordingTrayItem::set_text(const std::string &text) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_texts.push_back(text);
    }
    m_changed.notify_all();
}

std::vector<std::string> RecordingTrayItem::texts() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_texts;
}

// Tests every text given so far, not just the latest, so one that has since been replaced still
// matches. `match` runs under the lock and must not call texts().
bool RecordingTrayItem::wait_for_text(const std::function<bool(const std::string &)> &match,
                                      std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, deadline, [&] {
        for (const auto &text : m_texts) {
            if (match(text)) {
                return true;
            }
        }
        return false;
    });
}

} // namespace orlo::test
