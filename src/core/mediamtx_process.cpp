/*
 * Adapts a platform process to the child process record interface, turning its exit into status
 * text and passing its errors on to the caller.
 */
#include "core/mediamtx_process.h"

namespace orlo {

std::string exit_status_text(const platform::ProcessExit &exit) {
    if (exit.by_signal) {
        return "signal: " + exit.signal_text();
    }
    return exit_code_text(exit.code);
}

Result<std::optional<ExitStatus>> MediaMtxProcess::try_wait() {
    auto polled = m_process.try_wait();
    if (!polled) {
        return std::move(polled).take_error();
    }
    // An empty optional means the process has not ended yet, which is not an error.
    if (!polled->has_value()) {
        return std::optional<ExitStatus>();
    }
    return std::optional<ExitStatus>(ExitStatus{exit_status_text(**polled)});
}

Status MediaMtxProcess::terminate() { return m_process.terminate(); }

Status MediaMtxProcess::wait() {
    auto ended = m_process.wait();
    if (!ended) {
        return std::move(ended).take_error();
    }
    // How the process ended is dropped here.
    return {};
}

} // namespace orlo
