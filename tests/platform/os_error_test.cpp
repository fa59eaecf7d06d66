#include "platform/os_error.h"

#include <gtest/gtest.h>
#include <regex>

namespace orlo::platform {
namespace {

// The system's wording differs between systems and emulators: check the form and the number.
TEST(OsError, TextEndsWithTheCodeInDecimal) {
    for (int code : {2, 5, 13}) {
        const std::string text = os_error_text(code);
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        ASSERT_GT(text.size(), suffix.size());
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        EXPECT_NE(text[0], ' ');
    }
}

TEST(OsError, ACodeWithoutSystemTextStillHasTheForm) {
    const std::string text = os_error_text(987654);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(.+ \(os error 987654\))"))) << text;
}

} // namespace
} // namespace orlo::platform
