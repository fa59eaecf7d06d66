#pragma once

#include <functional>

namespace orlo::platform {

// Calls `on_request` each time the system asks the process to end politely: SIGTERM or SIGINT
// on POSIX. The call comes from a thread of its own, never from a signal handler, so it may
// take locks and post work. Call it once per process, after any library that sets its own
// handlers for these signals has started; later calls change nothing and answer false.
// Answers false where the system has no such requests for this kind of program: a Windows GUI
// program gets no console events, and the session's end reaches it as window messages.
bool watch_termination_requests(std::function<void()> on_request);

} // namespace orlo::platform
