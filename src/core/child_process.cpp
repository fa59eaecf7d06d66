/*
 * Formats an exit code in decimal, or in hexadecimal once the top bit is set: 3 stays "3",
 * 0xc0000005 gives "0xc0000005".
 */
#include "core/child_process.h"

#include <array>
#include <charconv>

namespace orlo {

std::string exit_code_text(unsigned int code) {
    std::array<char, 16> digits{};
    const bool high_bit = (code & 0x80000000U) != 0;
    auto end =
        std::to_chars(digits.data(), digits.data() + digits.size(), code, high_bit ? 16 : 10).ptr;
    return std::string("exit code: ") + (high_bit ? "0x" : "") + std::string(digits.data(), end);
}

} // namespace orlo
