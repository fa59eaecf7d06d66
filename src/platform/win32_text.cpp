/*
 * Converts between UTF-8 and UTF-16 in two passes: a call without a buffer returns the size
 * needed, then a second fills a string of that size.
 */
#include "platform/win32_text.h"

#include <climits>
#include <stdexcept>
#include <windows.h>

namespace orlo::platform::win32 {
namespace {

// The Win32 calls take an int length; a larger size would not survive the cast.
int checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("text too long for conversion");
    }
    return static_cast<int>(size);
}

} // namespace

std::wstring wide_from_utf8(std::string_view text) {
    // The API treats a zero length as an error, so empty text returns first.
    if (text.empty()) {
        return {};
    }
    const int length = checked_length(text.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    std::wstring out(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), needed);
    return out;
}

std::string utf8_from_wide(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = checked_length(text.size());
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return {};
    }
    // With an explicit length, `needed` counts no terminator: one surrogate pair, two units in,
    // gives four bytes.
    std::string out(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
    return out;
}

} // namespace orlo::platform::win32
