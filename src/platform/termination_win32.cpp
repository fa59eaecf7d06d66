#include "platform/termination.h"

namespace orlo::platform {

// A GUI program has no console, so no Ctrl+C, close, log-off or shut-down console event ever
// reaches it; the session's end arrives as window messages, which the application's toolkit
// turns into a quit. A console handler would not help either: for close, log-off and
// shut-down Windows ends the process as soon as the handler returns.
bool watch_termination_requests(std::function<void()> on_request) {
    (void)on_request;
    return false;
}

} // namespace orlo::platform
