#include "platform/os_error.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace orlo::platform {
namespace {

// Message wording differs between Windows versions, languages and emulators, so only the
// number, the form and the fallback are checked.
TEST(Win32OsError, SystemMessagesLoseTheirLineBreakAndGainTheCode) {
    for (DWORD code :
         {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS}) {
        const std::string text = os_error_text(static_cast<int>(code));
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        ASSERT_GT(text.size(), suffix.size()) << text;
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
        const std::string message = text.substr(0, text.size() - suffix.size());
        EXPECT_NE(message, "Unknown error") << "the system has text for " << code;
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(message.back(), ' ') << text;
    }
}

TEST(Win32OsError, CodesWithoutTextAreUnknown) {
    EXPECT_EQ(os_error_text(987654), "Unknown error (os error 987654)");
    // Codes are shown as the signed number they are stored as.
    EXPECT_EQ(os_error_text(-1), "Unknown error (os error -1)");
}

TEST(Win32OsError, LastErrorIsTheThreadsWin32Code) {
    ASSERT_EQ(GetFileAttributesW(L"Z:\\surely\\not\\here\\x"), INVALID_FILE_ATTRIBUTES);
    const int code = last_os_error();
    EXPECT_TRUE(code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND) << code;
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(last_os_error_text(), os_error_text(ERROR_ACCESS_DENIED));
}

} // namespace
} // namespace orlo::platform
