#include "core/base64.h"

#include <gtest/gtest.h>

#include <optional>

namespace orlo {
namespace {

TEST(Base64, EncodesWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\x00", 3), "+/8A"},
    };
    for (const auto &[bytes, text] : cases) {
        EXPECT_EQ(encode_base64(bytes), text);
        EXPECT_EQ(decode_base64_strict(text), bytes) << text;
    }
}

TEST(Base64, DecodesOnlyTheCanonicalForm) {
    const char *refused[] = {
        "Zg",          // padding missing
        "Zm8",         // padding missing
        "Zg=",         // padding short
        "Zg===",       // padding too long
        "Z===",        // one character cannot carry a byte
        "====",        // padding only
        "Zg==Zg==",    // padding inside the text
        "Zm=v",        // padding in the middle of a group
        "Zh==",        // unused bits set
        "Zm9=",        // unused bits set
        "Zm9v\n",      // line break
        " Zm9v",       // white space
        "Zm 9v",       // white space inside
        "Zm9v-_==",    // URL-safe alphabet
        "Zm9\xc3\xa9", // non-ASCII
    };
    for (const char *text : refused) {
        EXPECT_EQ(decode_base64_strict(text), std::nullopt) << "'" << text << "'";
    }
}

} // namespace
} // namespace orlo
