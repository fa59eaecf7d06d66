#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orlo {

// Paths cross the core as UTF-8 text. A narrow std::string would be taken in the ANSI code
// page by the Windows library, so every conversion goes through char8_t.
inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace orlo
