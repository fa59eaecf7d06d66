#pragma once

#include "core/host.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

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
           std::function<void(const std::string &, const std::string &)> on_notify = {});

    void emit_event(std::string_view name, const nlohmann::ordered_json &payload) override;
    Result<std::filesystem::path> resource_directory() override { return m_resources; }
    std::optional<std::filesystem::path> development_resource_directory() override {
        return m_development_resources;
    }
    void server_ended_on_its_own(const std::string &exit_line) override;
    void notify_user(const std::string &title, const std::string &text) override;

    // Stops all delivery. UI thread, before the batcher goes.
    void detach();

  private:
    std::mutex m_mutex;
    EventBatcher *m_batcher;
    std::function<void(const std::string &)> m_on_server_ended;
    std::function<void(const std::string &, const std::string &)> m_on_notify;
    const std::filesystem::path m_resources;
    const std::optional<std::filesystem::path> m_development_resources;
};

} // namespace orlo::shell
