#include "platform/termination.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace orlo::platform {
namespace {

// The handler only writes one byte into this pipe: nothing else is safe inside a signal
// handler. The watching thread does the rest.
int wake_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(wake_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

bool watch_termination_requests(std::function<void()> on_request) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) {
        return false;
    }
    if (::pipe2(wake_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    // A full pipe already holds a pending request; the handler must never block on it.
    ::fcntl(wake_pipe[1], F_SETFL, O_NONBLOCK);

    std::thread([on_request = std::move(on_request)] {
        char byte = 0;
        for (;;) {
            const ssize_t got = ::read(wake_pipe[0], &byte, 1);
            if (got == 1) {
                on_request();
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                return;
            }
        }
    }).detach();

    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
}

} // namespace orlo::platform
