#include "platform/paths.h"

#include "platform/os_error.h"

#include <cerrno>

namespace orlo::platform {

bool is_absolute_path(const std::filesystem::path &path) { return path.is_absolute(); }

std::filesystem::path join_path(const std::filesystem::path &base,
                                const std::filesystem::path &rest) {
    // The library's join already has the POSIX meaning: an absolute `rest` replaces `base`,
    // an empty one leaves a trailing separator.
    return base / rest;
}

Status check_path(const std::filesystem::path &path) {
    if (holds_nul(path)) {
        return make_error(os_error_text(EINVAL));
    }
    return {};
}

} // namespace orlo::platform
