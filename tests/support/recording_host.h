#pragma once

#include "core/host.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace orlo::test {

struct RecordedEvent {
    std::string name;
    nlohmann::ordered_json payload;
};

// A host that remembers every page event and tray label, for tests to inspect and wait on.
class RecordingHost : public Host {
  public:
    void emit_event(std::string_view name, const nlohmann::ordered_json &payload) override;
    Result<std::filesystem::path> resource_directory() override;
    std::optional<std::filesystem::path> development_resource_directory() override;
    void server_ended_on_its_own(const std::string &exit_line) override;
    void notify_user(const std::string &title, const std::string &text) override;
    void set_status_line(const std::string &text) override;
    // Answers what set_save_path set (cancelled until then) and remembers the name offered.
    Result<std::optional<std::filesystem::path>>
    choose_save_path(const std::string &suggested_name) override;

    void set_resource_directory(Result<std::filesystem::path> dir);
    void set_development_resource_directory(std::optional<std::filesystem::path> dir);
    void set_save_path(Result<std::optional<std::filesystem::path>> answer);
    // The names offered each time a save path was asked for, in order.
    std::vector<std::string> suggested_save_names();

    std::vector<RecordedEvent> events();
    // The exit lines the host was told of as ends MediaMTX chose itself.
    std::vector<std::string> ended_on_its_own();
    // The notifications shown to the user, as "title: text", in order.
    std::vector<std::string> notifications();
    // Every status line the host was given, in order.
    std::vector<std::string> status_lines();
    // Log lines as "kind: message", in order.
    std::vector<std::string> log_lines();

    // Waits until `done(events)` holds or the deadline passes; returns whether it held.
    bool wait_for(const std::function<bool(const std::vector<RecordedEvent> &)> &done,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Waits for a log line with exactly this message.
    bool wait_for_log(const std::string &message,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10));

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
    std::vector<std::string> m_ended_on_its_own;
    std::vector<std::string> m_notifications;
    std::vector<std::string> m_status_lines;
    Result<std::filesystem::path> m_resources = make_error("no resource directory");
    std::optional<std::filesystem::path> m_dev_resources;
    Result<std::optional<std::filesystem::path>> m_save_path =
        std::optional<std::filesystem::path>();
    std::vector<std::string> m_suggested_save_names;
};

// A tray item that remembers every text it was given.
class RecordingTrayItem : public TrayItem {
  public:
    void set_text(const std::string &text) override;
    std::vector<std::string> texts();
    bool wait_for_text(const std::function<bool(const std::string &)> &match,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10));

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_texts;
};

} // namespace orlo::test
