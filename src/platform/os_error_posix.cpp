#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace orlo::platform {

int last_os_error() { return errno; }

std::string os_error_text(int code) {
    // The XSI strerror_r is not what glibc gives C++ by default; the GNU one may return a
    // static string instead of filling the buffer.
    char buffer[256] = {};
    const char *text = strerror_r(code, buffer, sizeof buffer);
    std::string message = (text != nullptr && *text != '\0') ? text : "Unknown error";
    return message + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(last_os_error()); }

} // namespace orlo::platform
