#include "window/host_system.h"

#include <QWidget>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

namespace orlo::window {

void claim_standard_streams() {
    // The channel carries UTF-8 lines ending in "\n": no translation of line ends either way.
    (void)_setmode(_fileno(stdin), _O_BINARY);
    (void)_setmode(_fileno(stdout), _O_BINARY);
}

std::ptrdiff_t read_channel_input(char *buffer, std::size_t size) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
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
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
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
