#include "platform/paths.h"

#include "platform/os_error.h"

#include <windows.h>

#include <string_view>

namespace orlo::platform {
namespace {

// Windows accepts both separators in ordinary paths.
bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t ascii_upper(wchar_t c) {
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
}

// The end of the path component that starts at `from`.
std::size_t component_end(std::wstring_view path, std::size_t from) {
    while (from < path.size() && !is_separator(path[from])) {
        ++from;
    }
    return from;
}

// Whether the path starts like "\\server", "\\?\..." or "\\.\...": two separators, then a name.
bool has_network_or_device_start(std::wstring_view path) {
    return path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) &&
           !is_separator(path[2]);
}

bool has_drive(std::wstring_view path) {
    return path.size() >= 2 && is_drive_letter(path[0]) && path[1] == L':';
}

// Length of the volume part in front of the root directory: "C:", "\\server\share",
// "\\?\C:", "\\?\UNC\server\share", "\\?\Volume{...}", "\\.\pipe". Zero when there is none.
std::size_t prefix_length(std::wstring_view path) {
    if (has_drive(path)) {
        return 2;
    }
    if (!has_network_or_device_start(path)) {
        return 0;
    }
    const bool device_form =
        path.size() >= 4 && (path[2] == L'?' || path[2] == L'.') && is_separator(path[3]);
    if (!device_form) {
        const std::size_t server_end = component_end(path, 2);
        return server_end == path.size() ? server_end : component_end(path, server_end + 1);
    }
    const std::wstring_view rest = path.substr(4);
    if (has_drive(rest) && (rest.size() == 2 || is_separator(rest[2]))) {
        return 6;
    }
    const std::size_t first_end = component_end(path, 4);
    const std::wstring_view first = path.substr(4, first_end - 4);
    const bool unc = first.size() == 3 && ascii_upper(first[0]) == L'U' &&
                     ascii_upper(first[1]) == L'N' && ascii_upper(first[2]) == L'C';
    if (!unc || first_end == path.size()) {
        return first_end;
    }
    const std::size_t server_end = component_end(path, first_end + 1);
    return server_end == path.size() ? server_end : component_end(path, server_end + 1);
}

} // namespace

bool is_absolute_path(const std::filesystem::path &path) {
    const std::wstring_view text = path.native();
    // UNC, "\\?\" and "\\.\" paths always name their root; a drive needs a separator after it.
    if (has_network_or_device_start(text)) {
        return true;
    }
    return has_drive(text) && text.size() >= 3 && is_separator(text[2]);
}

std::filesystem::path join_path(const std::filesystem::path &base,
                                const std::filesystem::path &rest) {
    const std::wstring &base_text = base.native();
    const std::wstring &rest_text = rest.native();
    if (is_absolute_path(rest)) {
        return rest;
    }
    if (has_drive(rest_text)) {
        // "C:rel" is relative to the current directory of drive C: only a base on that drive
        // can supply it.
        if (has_drive(base_text) && ascii_upper(base_text[0]) == ascii_upper(rest_text[0])) {
            return join_path(base, std::filesystem::path(rest_text.substr(2)));
        }
        return rest;
    }
    if (!rest_text.empty() && is_separator(rest_text[0])) {
        // A root without a volume stays on the base's volume.
        return std::filesystem::path(base_text.substr(0, prefix_length(base_text)) + rest_text);
    }
    if (base_text.empty()) {
        return rest;
    }
    const bool bare_drive = base_text.size() == 2 && has_drive(base_text);
    if (is_separator(base_text.back()) || bare_drive) {
        return std::filesystem::path(base_text + rest_text);
    }
    return std::filesystem::path(base_text + L'\\' + rest_text);
}

Status check_path(const std::filesystem::path &path) {
    if (holds_nul(path)) {
        return make_error(os_error_text(ERROR_INVALID_PARAMETER));
    }
    return {};
}

} // namespace orlo::platform
