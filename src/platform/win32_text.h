#pragma once

// Text at the Win32 boundary: the W functions speak UTF-16, the rest of the program UTF-8.
// Never go through the ANSI code page, which loses every character outside it.

#include <string>
#include <string_view>

namespace orlo::platform::win32 {

// UTF-16 form of UTF-8 text; invalid sequences become U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

// UTF-8 form of UTF-16 text; unpaired surrogates become U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

} // namespace orlo::platform::win32
