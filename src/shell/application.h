#pragma once

#include <functional>

namespace orlo::shell {

class Bridge;

// Runs the control panel: the window with the page, the tray icon and the backend, until the
// user quits. Answers the process's exit code. Call once, from main. `observe`, when given,
// is handed the bridge once everything is set up and before the event loop runs.
int run_application(int argc, char **argv, const std::function<void(Bridge &)> &observe = {});

} // namespace orlo::shell
