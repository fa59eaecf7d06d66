#pragma once

#include <string>

namespace orlo::platform {

// The calling thread's last OS error code (errno on POSIX, GetLastError on Windows).
int last_os_error();

// The system's message for `code`, then " (os error N)". "Unknown error" stands in when the
// system has no text for the code.
std::string os_error_text(int code);

// os_error_text(last_os_error()).
std::string last_os_error_text();

} // namespace orlo::platform
