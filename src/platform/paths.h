#pragma once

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

} // namespace orlo::platform
