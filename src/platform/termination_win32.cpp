#include "platform/termination.h"

#include <atomic>
#include <windows.h>

namespace orlo::platform {
namespace {

std::function<void()> *request_handler = nullptr;

// The system calls this on a thread of its own. Answering TRUE for a close, log-off or
// shut-down event gives the application the few seconds Windows allows to tidy up.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        (*request_handler)();
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

bool watch_termination_requests(std::function<void()> on_request) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) {
        return false;
    }
    // Lives as long as the process: the system may call the handler until the very end.
    request_handler = new std::function<void()>(std::move(on_request));
    return SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

} // namespace orlo::platform
