#include "platform/paths.h"

namespace orlo::platform {

bool is_absolute_path(const std::filesystem::path &path) { return path.is_absolute(); }

std::filesystem::path join_path(const std::filesystem::path &base,
                                const std::filesystem::path &rest) {
    // The library's join already has the POSIX meaning: an absolute `rest` replaces `base`,
    // an empty one leaves a trailing separator.
    return base / rest;
}

} // namespace orlo::platform
