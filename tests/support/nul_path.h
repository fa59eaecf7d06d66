#pragma once

#include "common/utf8_path.h"
#include "platform/os_error.h"

#include <filesystem>
#include <string>

namespace orlo::test {

// `folder` as text with a NUL and more after it. The system would read it as `folder` alone.
inline std::string text_with_nul(const std::filesystem::path &folder) {
    return path_to_utf8(folder) + std::string("\0x", 2);
}

// The system's invalid-argument text, which a path holding a NUL fails with.
inline std::string invalid_argument_text() {
#ifdef _WIN32
    return platform::os_error_text(87); // ERROR_INVALID_PARAMETER
#else
    return platform::os_error_text(22); // EINVAL
#endif
}

} // namespace orlo::test
