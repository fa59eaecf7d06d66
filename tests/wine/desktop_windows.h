#pragma once

// What the Windows scenarios' helpers look up on the desktop: its top-level windows and the
// programs they belong to.

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace orlo::wine_test {

// The file name of the executable of process `pid` ("orlo-media-server.exe"), or empty.
inline std::wstring file_name_of(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return {};
    }
    wchar_t path[MAX_PATH * 2];
    DWORD length = sizeof path / sizeof path[0];
    const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &length);
    CloseHandle(process);
    if (!ok) {
        return {};
    }
    std::wstring full(path, length);
    const auto slash = full.find_last_of(L"\\/");
    return slash == std::wstring::npos ? full : full.substr(slash + 1);
}

// Whether `window` belongs to a process whose executable has the file name `program`, in any
// letter case.
inline bool belongs_to(HWND window, const wchar_t *program) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid != 0 && _wcsicmp(file_name_of(pid).c_str(), program) == 0;
}

inline std::vector<HWND> top_level_windows() {
    std::vector<HWND> windows;
    EnumWindows(
        [](HWND window, LPARAM list) {
            reinterpret_cast<std::vector<HWND> *>(list)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    return windows;
}

} // namespace orlo::wine_test
