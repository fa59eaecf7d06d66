// Plays the system's part at log-off for one program: sends every top-level window of the
// processes whose executable has the given file name the query, then the end of the session,
// as Windows does. Exits 0 when at least one window got both, 1 when there was none, 2 on a
// wrong call.
//   session_end_sender <executable file name>

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Search {
    std::wstring name;
    std::vector<HWND> windows;
};

std::wstring file_name_of(DWORD pid) {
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

BOOL CALLBACK collect(HWND window, LPARAM context) {
    auto *search = reinterpret_cast<Search *>(context);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != 0 && _wcsicmp(file_name_of(pid).c_str(), search->name.c_str()) == 0) {
        search->windows.push_back(window);
    }
    return TRUE;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc != 2) {
        return 2;
    }
    Search search{argv[1], {}};
    EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
    int ended = 0;
    for (HWND window : search.windows) {
        DWORD_PTR answer = 0;
        if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                 10000, &answer)) {
            continue;
        }
        if (SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000,
                                &answer)) {
            ++ended;
        }
    }
    return ended > 0 ? 0 : 1;
}
