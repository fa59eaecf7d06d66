#pragma once

#include "common/result.h"

#include <filesystem>

namespace orlo::platform {

// Whether `path` is absolute by this platform's rules. On Windows that is a drive letter with
// a root ("D:\Rec"), a UNC path ("\\server\share\x") or a "\\?\" path; the mingw library
// recognises only the first, so the rule is ours.
bool is_absolute_path(const std::filesystem::path &path);

// `rest` joined onto `base` with the platform's path join. On Windows an absolute `rest`
// (UNC included) replaces `base`; separators inside `rest` stay as written.
std::filesystem::path join_path(const std::filesystem::path &base,
                                const std::filesystem::path &rest);

// Whether the path holds a NUL character anywhere.
inline bool holds_nul(const std::filesystem::path &path) {
    return path.native().find(std::filesystem::path::value_type{}) !=
           std::filesystem::path::string_type::npos;
}

// Fails with the system's invalid-argument text ("(os error 22)" here, "(os error 87)" on
// Windows) when the path holds a NUL character. The system reads a path only up to its first
// NUL and would act on another file or folder than the one named, so such a path must never
// reach it. Every platform operation on a path asks this first.
Status check_path(const std::filesystem::path &path);

} // namespace orlo::platform
