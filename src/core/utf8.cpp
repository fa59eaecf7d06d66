#include "core/utf8.h"

#include <cstdio>

namespace orlo {

namespace {

std::string hex_bytes(std::string_view bytes) {
    std::string out;
    for (unsigned char byte : bytes) {
        char text[4];
        std::snprintf(text, sizeof text, "%02x", byte);
        if (!out.empty()) {
            out += ' ';
        }
        out += text;
    }
    return out;
}

std::string byte_count(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

} // namespace

// A broken sequence ends at the first byte that cannot continue it, so its length is what a
// reader would have to skip.
std::optional<std::string> describe_invalid_utf8(std::string_view text) {
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = byte_at(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char second_low = 0x80;
        unsigned char second_high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            second_low = lead == 0xE0 ? 0xA0 : 0x80;
            second_high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            second_low = lead == 0xF0 ? 0x90 : 0x80;
            second_high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        std::size_t good = 1;
        if (length != 0) {
            while (good < length && i + good < text.size()) {
                const unsigned char next = byte_at(i + good);
                const unsigned char low = good == 1 ? second_low : 0x80;
                const unsigned char high = good == 1 ? second_high : 0xBF;
                if (next < low || next > high) {
                    break;
                }
                ++good;
            }
            if (good == length) {
                i += length;
                continue;
            }
            if (i + good == text.size()) {
                return "incomplete UTF-8 sequence at byte offset " + std::to_string(i) + " (" +
                       byte_count(good) + ": " + hex_bytes(text.substr(i, good)) + ")";
            }
        }
        return "invalid UTF-8 sequence at byte offset " + std::to_string(i) + " (" +
               byte_count(good) + ": " + hex_bytes(text.substr(i, good)) + ")";
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The range the second byte must fall in; it is what rules out overlong forms,
        // surrogates and code points beyond U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0) {
                low = 0xa0;
            } else if (lead == 0xed) {
                high = 0x9f;
            }
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0) {
                low = 0x90;
            } else if (lead == 0xf4) {
                high = 0x8f;
            }
        } else {
            return false;
        }
        if (bytes.size() - i < length) {
            return false;
        }
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < low || second > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < 0x80 || next > 0xbf) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

} // namespace orlo
