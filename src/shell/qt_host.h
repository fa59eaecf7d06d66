#pragma once

#include "core/host.h"

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orlo::shell {

class EventBatcher;

// The core's host inside the Qt application: page events go to the batcher, which hands them
// to the page on the UI thread; the resource directory is the executable's folder.
//
// Output readers and the exit monitor may outlive the window, so the application detaches
// the host before it tears the batcher down; from then on events are dropped.
class QtHost : public Host {
  public:
    QtHost(EventBatcher &batcher, std::filesystem::path resources,
           std::optional<std::filesystem::path> development_resources,
           std::function<void(const std::string &)> on_server_ended,
           std::function<void(const std::string &, const std::string &)> on_notify = {},
           std::function<void(const std::string &)> on_status_line = {});

    void emit_event(std::string_view name, const nlohmann::ordered_json &payload) override;
    Result<std::filesystem::path> resource_directory() override { return m_resources; }
    std::optional<std::filesystem::path> development_resource_directory() override {
        return m_development_resources;
    }
    void server_ended_on_its_own(const std::string &exit_line) override;
    void notify_user(const std::string &title, const std::string &text) override;
    void set_status_line(const std::string &text) override;
    Result<std::optional<std::filesystem::path>>
    choose_save_path(const std::string &suggested_name) override;

    // How a save path is chosen: called on the command thread with the suggested name and a
    // callback, it must have the choice made on the UI thread and call the callback once with
    // the path, or nothing when cancelled. Set once, before the first command.
    using SavePathChooser = std::function<void(
        const std::string &, std::function<void(std::optional<std::filesystem::path>)>)>;
    void set_save_path_chooser(SavePathChooser chooser);

    // Answers every choice still waiting, and every later one, as cancelled: the application
    // is ending and no one will choose. Any thread.
    void cancel_save_path_choices();

    // Stops all delivery. UI thread, before the batcher goes.
    void detach();

  private:
    std::mutex m_mutex;
    EventBatcher *m_batcher;
    std::function<void(const std::string &)> m_on_server_ended;
    std::function<void(const std::string &, const std::string &)> m_on_notify;
    std::function<void(const std::string &)> m_on_status_line;
    using SaveChoice = std::promise<std::optional<std::filesystem::path>>;
    SavePathChooser m_choose_save_path;
    std::vector<std::shared_ptr<SaveChoice>> m_save_choices; // waiting for the user
    bool m_save_choices_cancelled = false;
    const std::filesystem::path m_resources;
    const std::optional<std::filesystem::path> m_development_resources;
};

} // namespace orlo::shell
