#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orlo {

// Standard Base64 (alphabet with "+" and "/") with "=" padding. Any thread.
std::string encode_base64(std::string_view bytes);

// Decodes standard Base64 in its one canonical form only: length a multiple of four, "="
// padding exactly where the length demands it, no white space or line breaks, and the unused
// bits of the last character zero. Nothing for any other text; "" decodes to "".
std::optional<std::string> decode_base64_strict(std::string_view text);

} // namespace orlo
