#pragma once

#include <functional>

namespace orlo::platform {

// Calls `on_request` each time the system asks the process to end politely (SIGTERM or SIGINT
// on POSIX; a console close, log-off or shut-down event on Windows). The call comes from a
// thread of its own, never from a signal handler, so it may take locks and post work. Call it
// once per process, before other threads start; later calls change nothing and answer false.
bool watch_termination_requests(std::function<void()> on_request);

} // namespace orlo::platform
