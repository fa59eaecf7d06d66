#pragma once

#include "common/result.h"
#include "core/state.h"

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orlo {

// The backend the page talks to: owns ProcessState and answers commands by name. Command
// bodies run one at a time on the thread that calls invoke (in the shell, its command thread).
class Backend {
  public:
    explicit Backend(std::shared_ptr<Host> host);
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    // Decodes `args` (absent or null for commands without arguments) and runs the body.
    // Answers the JSON result, or one error text: the bridge's own for an unknown command or
    // bad arguments, else the body's. Never throws.
    Result<nlohmann::ordered_json> invoke(std::string_view command, const nlohmann::json &args);

    // Runs at application exit: stops the storage manager and ends a running MediaMTX.
    void handle_exit_request();

    // Whether a close request of the window should hide it instead: the minimize-to-tray flag,
    // read under its lock; a poisoned flag lets the close proceed. Any thread.
    bool hides_window_on_close();

    const App &app() const { return m_app; }
    ProcessState &state() { return *m_app.state; }

  private:
    using Body = std::function<Result<nlohmann::ordered_json>(const nlohmann::json &args)>;
    App m_app;
    std::map<std::string, Body, std::less<>> m_commands;
};

} // namespace orlo
