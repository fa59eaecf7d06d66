/*
 * Answers questions about the process and its user from the environment, the system calls and the
 * password database. Calls that fill a caller's buffer get one sized here, and results are
 * returned as values that don't point into it.
 */
#include "platform/env.h"

#include "common/utf8_path.h"
#include "platform/os_error.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace orlo::platform {

std::optional<std::string> get_env(const std::string &name) {
    const char *value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

Result<std::filesystem::path> current_directory() {
    std::vector<char> buffer(4096);
    // ERANGE means the path didn't fit, so the buffer doubles from 4096 to 8192 and on; another
    // error ends the loop.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return make_error(last_os_error_text());
        }
        buffer.resize(buffer.size() * 2);
    }
    return path_from_utf8(buffer.data());
}

Result<std::filesystem::path> temp_directory() {
    auto dir = get_env("TMPDIR");
    if (dir && !dir->empty()) {
        return path_from_utf8(*dir);
    }
    return std::filesystem::path("/tmp");
}

std::optional<std::filesystem::path> home_directory() {
    if (auto home = get_env("HOME")) {
        return path_from_utf8(*home);
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    // A user without an entry is no error to getpwuid_r: it returns 0 and leaves the result null,
    // so both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return std::nullopt;
    }
    // pw_dir points into the local buffer, so the path must be built before returning.
    return path_from_utf8(found->pw_dir);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }

std::tm local_time(std::time_t time) {
    std::tm local{};
    (void)localtime_r(&time, &local);
    return local;
}

Result<std::filesystem::path> current_executable() {
    std::error_code error;
    // On Linux this link leads to the running program's file, however it was started.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return make_error(os_error_text(error.value()));
    }
    return path;
}

} // namespace orlo::platform
