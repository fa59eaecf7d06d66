#include "core/utf8.h"

#include <gtest/gtest.h>

namespace orlo {
namespace {

TEST(Utf8, AcceptsWellFormedText) {
    const char *valid[] = {
        "",
        "plain ASCII",
        "\xc2\x80",         // U+0080
        "R\xc3\xa9",        // é
        "\xe0\xa0\x80",     // U+0800
        "\xed\x9f\xbf",     // U+D7FF, just below the surrogates
        "\xee\x80\x80",     // U+E000
        "\xef\xbf\xbf",     // U+FFFF
        "\xf0\x90\x80\x80", // U+10000
        "\xf4\x8f\xbf\xbf", // U+10FFFF
    };
    for (const char *text : valid) {
        EXPECT_TRUE(is_valid_utf8(text)) << text;
    }
    EXPECT_TRUE(is_valid_utf8(std::string_view("a\0b", 3)));
}

TEST(Utf8, RefusesMalformedText) {
    const char *invalid[] = {
        "\x80",             // lone continuation byte
        "\xc3",             // truncated
        "a\xe2\x82",        // truncated at the end
        "\xc0\xaf",         // overlong "/"
        "\xc1\xbf",         // overlong
        "\xe0\x9f\xbf",     // overlong three-byte form
        "\xf0\x8f\xbf\xbf", // overlong four-byte form
        "\xed\xa0\x80",     // surrogate U+D800
        "\xf4\x90\x80\x80", // above U+10FFFF
        "\xf5\x80\x80\x80", // lead byte never used
        "\xff",             //
        "\xc3\x28",         // continuation byte missing
        "\xe2\x28\xa1",     // continuation byte missing in the middle
    };
    for (const char *text : invalid) {
        EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(std::string(text));
    }
}

} // namespace
} // namespace orlo
