#pragma once

#include "common/result.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace orlo::platform {

// The variable's value; a variable that is set but empty gives "". Any thread.
std::optional<std::string> get_env(const std::string &name);

// The process's working directory, or the OS error text.
Result<std::filesystem::path> current_directory();

// The system's temporary directory, or the OS error text.
Result<std::filesystem::path> temp_directory();

// The user's home directory by the platform's rule: on Windows USERPROFILE (an empty value
// counts), else HOMEDRIVE joined with HOMEPATH; on POSIX HOME, else the password database.
// Nothing when none of these gives one.
std::optional<std::filesystem::path> home_directory();

std::uint32_t process_id();

// The local calendar time of `time` in the user's time zone. Any thread.
std::tm local_time(std::time_t time);

// The full path of the running executable, or the OS error text. Any thread.
Result<std::filesystem::path> current_executable();

} // namespace orlo::platform
