/*
 * Converts between bytes and Base64 text in groups of three bytes and four characters, each group
 * passing through a 24-bit integer. The decoder uses a reverse table computed at compile time from
 * the same alphabet the encoder indexes, and refuses text the encoder would not produce.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace orlo {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int not_base64 = -1;

// "=" is not in the alphabet and so maps to not_base64, which is how misplaced padding gets
// rejected.
constexpr std::array<int, 256> make_decode_table() {
    std::array<int, 256> table{};
    for (auto &entry : table) {
        entry = not_base64;
    }
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    return table;
}

constexpr std::array<int, 256> decode_table = make_decode_table();

// Where char is signed, a byte above 0x7f would be a negative index without the cast.
int sextet(char c) { return decode_table[static_cast<unsigned char>(c)]; }

} // namespace

std::string encode_base64(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" becomes 0x4d616e, whose four sextets 19, 22, 5 and 46 give "TWFu".
        const std::uint32_t group =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
            static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[group >> 18 & 0x3f];
        out += alphabet[group >> 12 & 0x3f];
        out += alphabet[group >> 6 & 0x3f];
        out += alphabet[group & 0x3f];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        // One or two bytes remain, and the missing ones count as zero bits: "M" gives sextets 19
        // and 16, then "TQ==".
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]))
                              << 16;
        if (left == 2) {
            group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += alphabet[group >> 18 & 0x3f];
        out += alphabet[group >> 12 & 0x3f];
        out += left == 2 ? alphabet[group >> 6 & 0x3f] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding may only close the last group: "xx==" or "xxx=".
        std::size_t padding = 0;
        if (last && text[i + 3] == '=') {
            padding = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t group = 0;
        // Padding characters are not looked up; their bits in group stay zero.
        for (std::size_t k = 0; k < 4 - padding; ++k) {
            const int value = sextet(text[i + k]);
            if (value == not_base64) {
                return std::nullopt;
            }
            group |= static_cast<std::uint32_t>(value) << (18 - 6 * k);
        }
        out += static_cast<char>(group >> 16 & 0xff);
        if (padding == 2) {
            // The second character's low four bits carry nothing and must be zero.
            if ((group & 0x00f000) != 0) {
                // "TR==" ends here: its group is 0x4d1000, while the canonical "TQ==" gives
                // 0x4d0000.
                return std::nullopt;
            }
            continue;
        }
        out += static_cast<char>(group >> 8 & 0xff);
        if (padding == 1) {
            // The third character's low two bits carry nothing and must be zero.
            if ((group & 0x0000c0) != 0) {
                return std::nullopt;
            }
            continue;
        }
        out += static_cast<char>(group & 0xff);
    }
    return out;
}

} // namespace orlo
