#pragma once

namespace orlo::shell {

// Runs the control panel: the window with the page, the tray icon and the backend, until the
// user quits. Answers the process's exit code. Call once, from main.
int run_application(int argc, char **argv);

} // namespace orlo::shell
