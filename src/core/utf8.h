#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orlo {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence. Any thread.
bool is_valid_utf8(std::string_view bytes);

// Describes the first sequence in `text` that is not well-formed UTF-8 by the same rules: where
// it begins, how many bytes it has and what they are, e.g. "invalid UTF-8 sequence at byte
// offset 3 (1 byte: ff)"; "incomplete ..." when the text ends inside it. Nothing when all of
// `text` is well-formed. Any thread.
std::optional<std::string> describe_invalid_utf8(std::string_view text);

} // namespace orlo
