// The page's texts that must be read exactly: canonical Base64, the authorization keys and the
// decimal integer rule. A decoded text must encode back to itself. Input: the text; its first
// byte also picks the bound of the decimal reading.

#include "core/base64.h"
#include "core/settings.h"
#include "core/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

bool usable_part(const std::string &part) {
    return !part.empty() && part.find_first_of("\n\r\"") == std::string::npos;
}

// The bounds the rule is used with and those around the edges where a subtraction can wrap.
std::uint64_t bound_for(std::uint8_t pick) {
    constexpr std::uint64_t widest = std::numeric_limits<std::uint64_t>::max();
    switch (pick % 6) {
    case 0:
        return pick / 6;
    case 1:
        return 65535;
    case 2:
        return widest;
    case 3:
        return widest - pick / 6;
    case 4:
        return 18446744073;
    default:
        return static_cast<std::uint64_t>(pick) * 1000 + 7;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    if (auto decoded = orlo::decode_base64_strict(text)) {
        require(orlo::encode_base64(*decoded) == text);
    }
    const auto again = orlo::decode_base64_strict(orlo::encode_base64(text));
    require(again && *again == text);

    if (auto credentials = orlo::parse_authorization_key(text)) {
        require(credentials->user.find(':') == std::string::npos);
        require(usable_part(credentials->user) && usable_part(credentials->password));
        require(orlo::is_valid_utf8(credentials->user + ":" + credentials->password));
        require("Basic " + orlo::encode_base64(credentials->user + ":" + credentials->password) ==
                text);
    } else {
        require(!credentials.error().empty());
    }

    if (size > 0) {
        const std::uint64_t max = bound_for(data[0]);
        const std::string_view digits = text.substr(1);
        if (auto value = orlo::parse_decimal_integer(digits, max)) {
            require(*value <= max);
            // Back to text: the same digits without the sign and leading zeros.
            std::string_view plain = digits.substr(digits.starts_with('+') ? 1 : 0);
            while (plain.size() > 1 && plain.front() == '0') {
                plain.remove_prefix(1);
            }
            require(std::to_string(*value) == plain);
        }
    }
    return 0;
}
