// Plays the system's part at log-off for one program: sends every top-level window of the
// processes whose executable has the given file name the query, then the end of the session,
// as Windows does. Exits 0 when at least one window got both, 1 when there was none, 2 on a
// wrong call.
//   session_end_sender <executable file name>

#include "desktop_windows.h"

#include <windows.h>

using orlo::wine_test::belongs_to;
using orlo::wine_test::top_level_windows;

int wmain(int argc, wchar_t **argv) {
    if (argc != 2) {
        return 2;
    }
    int ended = 0;
    for (HWND window : top_level_windows()) {
        if (!belongs_to(window, argv[1])) {
            continue;
        }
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
