/*
 * Passes what the backend reports to the event batcher and the application's callbacks, and lets a
 * command wait for a save path chosen on another thread. One mutex guards the batcher pointer, the
 * callbacks and the waiting choices. A null batcher means detached: events, notices and status
 * lines then go nowhere. Detaching does not release a waiting choice; only an answer or
 * cancel_save_path_choices() does.
 */
#include "shell/qt_host.h"

#include "shell/event_batcher.h"

#include <algorithm>
#include <chrono>

namespace orlo::shell {

QtHost::QtHost(EventBatcher &batcher, std::filesystem::path resources,
               std::optional<std::filesystem::path> development_resources,
               std::function<void(const std::string &)> on_server_ended,
               std::function<void(const std::string &, const std::string &)> on_notify,
               std::function<void(const std::string &)> on_status_line)
    : m_batcher(&batcher), m_on_server_ended(std::move(on_server_ended)),
      m_on_notify(std::move(on_notify)), m_on_status_line(std::move(on_status_line)),
      m_resources(std::move(resources)), m_development_resources(std::move(development_resources)) {
}

void QtHost::emit_event(std::string_view name, const nlohmann::ordered_json &payload) {
    // Serialised on the sending thread, so the UI thread only joins finished texts.
    std::string payload_json =
        payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // A log line is kept for windows opened later: it carries the time it came (milliseconds
    // since the epoch), so that a page shows when it happened rather than when it arrived.
    if (name == "mediamtx-log" && payload.is_object() && payload_json.size() > 2) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // Swaps the closing brace for one more member: {"a":1} becomes
        // {"a":1,"time":1700000000000}. An empty {} is passed over above, since the comma would
        // then follow the opening brace.
        payload_json.pop_back();
        payload_json += ",\"time\":" + std::to_string(now) + "}";
    }
    std::lock_guard lock(m_mutex);
    if (m_batcher != nullptr) {
        m_batcher->push(name, std::move(payload_json));
    }
}

void QtHost::server_ended_on_its_own(const std::string &exit_line) {
    std::lock_guard lock(m_mutex);
    // The callback runs with the mutex held, so it must not call a method here that locks it
    // again.
    if (m_batcher != nullptr && m_on_server_ended) {
        m_on_server_ended(exit_line);
    }
}

void QtHost::notify_user(const std::string &title, const std::string &text) {
    std::lock_guard lock(m_mutex);
    if (m_batcher != nullptr && m_on_notify) {
        m_on_notify(title, text);
    }
}

void QtHost::set_status_line(const std::string &text) {
    std::lock_guard lock(m_mutex);
    if (m_batcher != nullptr && m_on_status_line) {
        m_on_status_line(text);
    }
}

void QtHost::set_save_path_chooser(SavePathChooser chooser) {
    std::lock_guard lock(m_mutex);
    m_choose_save_path = std::move(chooser);
}

Result<std::optional<std::filesystem::path>>
QtHost::choose_save_path(const std::string &suggested_name) {
    auto choice = std::make_shared<SaveChoice>();
    auto chosen = choice->get_future();
    {
        std::lock_guard lock(m_mutex);
        if (!m_choose_save_path) {
            return make_error("Saving is not available here");
        }
        // Checked under the lock the cancellation takes, so a choice is either refused here or
        // already listed when the list is emptied; none is left waiting.
        if (m_save_choices_cancelled) {
            return std::optional<std::filesystem::path>();
        }
        m_save_choices.push_back(choice);
        // The answer may come on any thread, once; an answer after a cancellation is dropped.
        m_choose_save_path(
            suggested_name, [this, choice](std::optional<std::filesystem::path> path) {
                std::lock_guard answered(m_mutex);
                // Whoever takes the choice off the list answers it, so the promise, which throws
                // when set twice, is set once.
                const auto found = std::find(m_save_choices.begin(), m_save_choices.end(), choice);
                if (found != m_save_choices.end()) {
                    m_save_choices.erase(found);
                    choice->set_value(std::move(path));
                }
            });
    }
    // Blocks with the mutex released, as the callback and the cancellation both need it.
    return chosen.get();
}

void QtHost::cancel_save_path_choices() {
    std::lock_guard lock(m_mutex);
    m_save_choices_cancelled = true;
    for (const auto &choice : m_save_choices) {
        choice->set_value(std::nullopt);
    }
    m_save_choices.clear();
}

void QtHost::detach() {
    // Waits out a delivery in progress, so once this returns no thread is still using the batcher
    // through the host.
    std::lock_guard lock(m_mutex);
    m_batcher = nullptr;
    m_on_server_ended = nullptr;
    m_on_notify = nullptr;
    m_on_status_line = nullptr;
}

} // namespace orlo::shell
