#include "platform/env.h"

#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/win32_text.h"

#include <windows.h>

namespace orlo::platform {
namespace {

// Calls one of the "fill this buffer, or tell me the size" functions until the buffer is big
// enough; a value that grows between two calls just takes another round. Nothing when the
// function fails.
template <typename Fill> std::optional<std::wstring> read_sized(Fill fill) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD got = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (got == 0) {
            if (GetLastError() != ERROR_SUCCESS) {
                return std::nullopt;
            }
            return std::wstring();
        }
        if (got < buffer.size()) {
            buffer.resize(got);
            return buffer;
        }
        buffer.resize(got);
    }
}

std::optional<std::wstring> wide_env(const std::wstring &name) {
    return read_sized([&](wchar_t *buffer, DWORD size) {
        return GetEnvironmentVariableW(name.c_str(), buffer, size);
    });
}

} // namespace

std::optional<std::string> get_env(const std::string &name) {
    // A set but empty variable returns 0 with no error, an unset one ERROR_ENVVAR_NOT_FOUND.
    auto value = wide_env(win32::wide_from_utf8(name));
    if (!value) {
        return std::nullopt;
    }
    return win32::utf8_from_wide(*value);
}

Result<std::filesystem::path> current_directory() {
    auto dir =
        read_sized([](wchar_t *buffer, DWORD size) { return GetCurrentDirectoryW(size, buffer); });
    if (!dir || dir->empty()) {
        return make_error(last_os_error_text());
    }
    return std::filesystem::path(std::move(*dir));
}

Result<std::filesystem::path> temp_directory() {
    auto dir = read_sized([](wchar_t *buffer, DWORD size) { return GetTempPathW(size, buffer); });
    if (!dir || dir->empty()) {
        return make_error(last_os_error_text());
    }
    return std::filesystem::path(std::move(*dir));
}

std::optional<std::filesystem::path> home_directory() {
    if (auto profile = wide_env(L"USERPROFILE")) {
        return std::filesystem::path(std::move(*profile));
    }
    auto drive = wide_env(L"HOMEDRIVE");
    auto path = wide_env(L"HOMEPATH");
    if (drive && path) {
        return join_path(std::filesystem::path(std::move(*drive)),
                         std::filesystem::path(std::move(*path)));
    }
    return std::nullopt;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::tm local_time(std::time_t time) {
    std::tm local{};
    (void)localtime_s(&local, &time);
    return local;
}

Result<std::filesystem::path> current_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return make_error(last_os_error_text());
        }
        // A name that fills the buffer may have been cut short.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace orlo::platform
