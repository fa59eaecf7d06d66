/*
 * Changes the process's own environment block through the wide Windows call, converting from UTF-8
 * first.
 */
#include "support/scoped_env.h"

#include "platform/win32_text.h"

#include <windows.h>

namespace orlo::test {

void set_process_env(const std::string &name, const std::optional<std::string> &value) {
    const std::wstring wide_name = platform::win32::wide_from_utf8(name);
    if (value) {
        SetEnvironmentVariableW(wide_name.c_str(), platform::win32::wide_from_utf8(*value).c_str());
    } else {
        // A null value deletes the variable.
        SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    }
}

} // namespace orlo::test
