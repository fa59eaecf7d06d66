/*
 * Checks text for well-formed UTF-8 and words a report about the first sequence that breaks the
 * rules. One forward walk does both jobs: the validity test just asks whether the description came
 * back empty, so the two can't disagree. The helpers only format the byte count and the hex dump
 * of a report.
 */
#include "core/utf8.h"

#include <cstdio>

namespace orlo {

namespace {

std::string hex_bytes(std::string_view bytes) {
    std::string out;
    // Taken as unsigned so that bytes from 0x80 up don't sign-extend; each then prints as two
    // digits, which with the NUL fit the buffer.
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
        // Length 0 marks a byte that can't begin a sequence: a stray continuation byte, C0 or C1
        // (overlong), or F5 and above.
        std::size_t length = 0;
        unsigned char second_low = 0x80;
        unsigned char second_high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // The second byte's range shuts out overlong forms (E0 80) and surrogates (ED A0); the
            // four-byte case does likewise for F0 80 and for F4 90, which is past U+10FFFF.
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
            // Only a sequence whose bytes so far are good and that runs into the end is
            // incomplete: 61 E2 82 gives offset 1, 2 bytes, while E2 82 41 is invalid.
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

// The same walk as the description; a valid text builds no string on the way.
bool is_valid_utf8(std::string_view bytes) { return !describe_invalid_utf8(bytes).has_value(); }

} // namespace orlo
