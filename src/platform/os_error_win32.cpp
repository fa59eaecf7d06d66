/*
 * Turns Windows error codes into UTF-8 messages that end in the code number, and reads the calling
 * thread's last error.
 */
#include "platform/os_error.h"

#include "platform/win32_text.h"

#include <windows.h>

namespace orlo::platform {

int last_os_error() { return static_cast<int>(GetLastError()); }

std::string os_error_text(int code) {
    wchar_t *buffer = nullptr;
    // ALLOCATE_BUFFER makes the system allocate the text and store its address in `buffer`, hence
    // the cast. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are given.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring_view text;
    if (length != 0 && buffer != nullptr) {
        text = std::wstring_view(buffer, length);
    }
    // System messages end in "\r\n"; some carry trailing blanks as well.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    // Must come before LocalFree, because `text` points into `buffer`.
    std::string message = text.empty() ? "Unknown error" : win32::utf8_from_wide(text);
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    return message + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(last_os_error()); }

} // namespace orlo::platform
