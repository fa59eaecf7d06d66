#include "window/host_system.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace orlo::window {
namespace {

int input_fd = STDIN_FILENO;
int output_fd = STDOUT_FILENO;

// A copy above the standard three that no child process inherits.
int private_copy(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return copy < 0 ? fd : copy;
}

} // namespace

void claim_standard_streams() {
    // A supervisor that has gone away must show as a failed write, not end this program before
    // it has seen the end of its input.
    std::signal(SIGPIPE, SIG_IGN);
    input_fd = private_copy(STDIN_FILENO);
    output_fd = private_copy(STDOUT_FILENO);
    if (output_fd != STDOUT_FILENO) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    if (input_fd != STDIN_FILENO) {
        const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nothing >= 0) {
            ::dup2(nothing, STDIN_FILENO);
            ::close(nothing);
        }
    }
}

std::ptrdiff_t read_channel_input(char *buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(input_fd, buffer, size);
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

bool write_channel_output(std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = ::write(output_fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

bool started_by_supervisor(const char *value) {
    if (value == nullptr || *value == '\0') {
        return false;
    }
    // The supervisor names its own process id: a program started by hand with a made-up value
    // has another parent.
    const char *end = value + std::strlen(value);
    long long pid = 0;
    const auto [rest, error] = std::from_chars(value, end, pid);
    return error == std::errc() && rest == end && pid > 1 &&
           pid == static_cast<long long>(::getppid());
}

void bring_to_front(QWidget &window) { (void)window; }

} // namespace orlo::window
