#include "window/host_system.h"

#include <QWidget>

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace orlo::window {
namespace {

HANDLE input_handle = INVALID_HANDLE_VALUE;
HANDLE output_handle = INVALID_HANDLE_VALUE;

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// A copy of `handle` that no child process inherits, or nothing when there is none.
HANDLE private_copy(HANDLE handle) {
    if (!usable(handle)) {
        return INVALID_HANDLE_VALUE;
    }
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return INVALID_HANDLE_VALUE;
    }
    return copy;
}

// Points the C runtime's descriptor `fd` and the system's standard handle `which` at `target`,
// a descriptor opened by this program. The descriptor's former handle (the channel's inherited
// one) is closed by the runtime when the descriptor is replaced, so no child started from now
// on can hold the channel open either.
void redirect(int fd, DWORD which, int target) {
    if (target < 0 || _dup2(target, fd) != 0) {
        return;
    }
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (usable(handle)) {
        SetStdHandle(which, handle);
    }
}

} // namespace

void claim_standard_streams() {
    // The channel keeps copies of its own; from now on standard output is standard error (or
    // nothing when there is none), and standard input reads nothing. Written this way, a stray
    // printf, the web engine's logging or an inheriting child never lands in a JSON line.
    input_handle = private_copy(GetStdHandle(STD_INPUT_HANDLE));
    output_handle = private_copy(GetStdHandle(STD_OUTPUT_HANDLE));
    std::fflush(stdout);
    const auto error = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr)));
    int error_copy = -1;
    if (usable(error)) {
        error_copy = _dup(_fileno(stderr));
    }
    if (error_copy < 0) {
        error_copy = _open("NUL", _O_WRONLY | _O_BINARY);
    }
    if (usable(output_handle)) {
        redirect(_fileno(stdout), STD_OUTPUT_HANDLE, error_copy);
    }
    if (error_copy >= 0) {
        _close(error_copy);
    }
    if (usable(input_handle)) {
        const int nothing = _open("NUL", _O_RDONLY | _O_BINARY);
        redirect(_fileno(stdin), STD_INPUT_HANDLE, nothing);
        if (nothing >= 0) {
            _close(nothing);
        }
    }
}

std::ptrdiff_t read_channel_input(char *buffer, std::size_t size) {
    HANDLE input = usable(input_handle) ? input_handle : GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        return -1;
    }
    DWORD got = 0;
    const DWORD wanted = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    if (!ReadFile(input, buffer, wanted, &got, nullptr)) {
        // The supervisor closing its end of the pipe is the ordinary end of input.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<std::ptrdiff_t>(got);
}

bool write_channel_output(std::string_view data) {
    HANDLE output = usable(output_handle) ? output_handle : GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return false;
    }
    while (!data.empty()) {
        const DWORD wanted =
            data.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(data.size());
        DWORD put = 0;
        if (!WriteFile(output, data.data(), wanted, &put, nullptr)) {
            return false;
        }
        data.remove_prefix(put);
    }
    return true;
}

bool started_by_supervisor(const char *value) { return value != nullptr && *value != '\0'; }

void bring_to_front(QWidget &window) {
    // Allowed because the supervisor, which the user just acted on, called
    // AllowSetForegroundWindow for this process before sending the order.
    SetForegroundWindow(reinterpret_cast<HWND>(window.winId()));
}

} // namespace orlo::window
