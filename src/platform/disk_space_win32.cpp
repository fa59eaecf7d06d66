#include "platform/disk_space.h"

#include "platform/os_error.h"
#include "platform/paths.h"

#include <windows.h>

#include <string>

namespace orlo::platform {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The folder that holds `path`, or empty at a volume's root. A root keeps its separator
// ("C:\"), other folders do not ("C:\a"), so a file met on the way is never named as a
// folder.
std::wstring parent_of(std::wstring path) {
    while (!path.empty() && is_separator(path.back())) {
        path.pop_back();
    }
    const auto cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos) {
        return {};
    }
    std::wstring parent = path.substr(0, cut);
    const bool root = parent.empty() || parent.back() == L':' ||
                      parent.find_first_not_of(L"\\/") == std::wstring::npos;
    return root ? path.substr(0, cut + 1) : parent;
}

Result<std::wstring> full_path(const std::filesystem::path &path) {
    const std::wstring &given = path.native();
    DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    for (int attempt = 0; attempt < 3 && size != 0; ++attempt) {
        std::wstring full(size, L'\0');
        const DWORD written = GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
        if (written == 0) {
            break;
        }
        if (written < size) {
            full.resize(written);
            return full;
        }
        size = written; // the working directory changed in between; ask again
    }
    return make_error(last_os_error_text());
}

} // namespace

Result<std::uint64_t> free_disk_bytes(const std::filesystem::path &path) {
    if (Status usable = check_path(path); !usable) {
        return std::move(usable).take_error();
    }
    if (const FreeSpaceAnswer injected = injected_free_space(path); injected.error != 0) {
        return make_error(os_error_text(injected.error));
    } else if (injected.bytes) {
        return *injected.bytes;
    }
    auto probe = full_path(path);
    if (!probe) {
        return std::move(probe).take_error();
    }
    std::wstring folder;
    for (;;) {
        const DWORD attributes = GetFileAttributesW(probe->c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            // The free-space query wants a folder; a file is measured at the folder it is in.
            folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? *probe : parent_of(*probe);
            break;
        }
        const DWORD error = GetLastError();
        std::wstring parent = parent_of(*probe);
        // Only a missing name sends the query one folder up (ERROR_DIRECTORY: a file stands
        // where a folder was named); anything else is the answer.
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                             error == ERROR_DIRECTORY;
        if (!missing || parent.empty() || parent == *probe) {
            return make_error(os_error_text(static_cast<int>(error)));
        }
        *probe = std::move(parent);
    }
    // A network share is only measured through a name that ends in a separator.
    if (folder.empty() || !is_separator(folder.back())) {
        folder += L'\\';
    }
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
        return make_error(last_os_error_text());
    }
    return static_cast<std::uint64_t>(available.QuadPart);
}

} // namespace orlo::platform
