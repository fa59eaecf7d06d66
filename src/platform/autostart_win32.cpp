/*
 * Keeps the login entry as a string value under the current user's Run key. Reading, writing and
 * removing each open the key with only the access they need and let a guard close it on return.
 * The stored command is the quoted program path followed by the autostart argument, and a read
 * cuts the path back out of it. Registry calls return their error code directly, so failures are
 * worded from that status and not from the thread's last error.
 */
#include "platform/autostart.h"

#include "platform/os_error.h"
#include "platform/win32_text.h"

#include <windows.h>

#include <string>

namespace orlo::platform {
namespace {

constexpr const wchar_t *run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t *value_name = L"orlo-media-server";

Error registry_failure(LSTATUS code) { return make_error(os_error_text(static_cast<int>(code))); }

// Closes a registry key on every path.
class KeyGuard {
  public:
    // Starts with no key, so a failed open leaves nothing to close. Copying is deleted because two
    // guards with one handle would close it twice.
    KeyGuard() = default;
    KeyGuard(const KeyGuard &) = delete;
    KeyGuard &operator=(const KeyGuard &) = delete;
    ~KeyGuard() {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    // For the open and create calls to fill in. A key already held isn't closed first, so use one
    // guard for one open.
    HKEY *out() { return &m_key; }
    HKEY get() const { return m_key; }

  private:
    HKEY m_key = nullptr;
};

// The program of a Run command: the quoted first part, or everything up to the first space.
std::wstring program_of_command(const std::wstring &command) {
    // "C:\My Apps\p.exe" --autostart gives C:\My Apps\p.exe; a missing closing quote gives an
    // empty string, which callers see as an unreadable entry.
    if (!command.empty() && command[0] == L'"') {
        const auto end = command.find(L'"', 1);
        return end == std::wstring::npos ? std::wstring() : command.substr(1, end - 1);
    }
    return command.substr(0, command.find(L' '));
}

} // namespace

Result<std::optional<std::filesystem::path>> read_autostart_entry() {
    KeyGuard key;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, run_key, 0, KEY_QUERY_VALUE, key.out());
    // No Run key at all means no entry, not a failure.
    if (status == ERROR_FILE_NOT_FOUND) {
        return std::optional<std::filesystem::path>();
    }
    if (status != ERROR_SUCCESS) {
        return registry_failure(status);
    }
    // The value may grow between the size query and the read; ask again then.
    for (;;) {
        DWORD type = 0;
        DWORD bytes = 0;
        // With no data buffer the call reports only the type and the size in bytes.
        status = RegQueryValueExW(key.get(), value_name, nullptr, &type, nullptr, &bytes);
        if (status == ERROR_FILE_NOT_FOUND) {
            return std::optional<std::filesystem::path>();
        }
        if (status != ERROR_SUCCESS) {
            return registry_failure(status);
        }
        // A value of another type is still an entry, but names no program; the empty path says so.
        if (type != REG_SZ && type != REG_EXPAND_SZ) {
            return std::optional<std::filesystem::path>(std::filesystem::path());
        }
        // One character more than reported, which also covers an odd byte count: 10 bytes give 6
        // characters, or 12 bytes of room.
        std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
        // Passed in as the room available and set by the call to the bytes stored, so it must be
        // computed afresh on each round.
        DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        status = RegQueryValueExW(key.get(), value_name, nullptr, &type,
                                  reinterpret_cast<BYTE *>(data.data()), &size);
        if (status == ERROR_MORE_DATA) {
            continue;
        }
        // The value can also be deleted between the two queries.
        if (status == ERROR_FILE_NOT_FOUND) {
            return std::optional<std::filesystem::path>();
        }
        if (status != ERROR_SUCCESS) {
            return registry_failure(status);
        }
        // Stored strings need not end with a NUL; cut at the first one either way.
        data.resize(size / sizeof(wchar_t));
        if (const auto nul = data.find(L'\0'); nul != std::wstring::npos) {
            data.resize(nul);
        }
        return std::optional<std::filesystem::path>(
            std::filesystem::path(program_of_command(data)));
    }
}

Status write_autostart_entry(const std::filesystem::path &program) {
    KeyGuard key;
    // Opens the key when it exists and creates it when it doesn't, so a profile without a Run key
    // works too.
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, run_key, 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, key.out(), nullptr);
    if (status != ERROR_SUCCESS) {
        return registry_failure(status);
    }
    // A Windows path cannot hold a double quote, so quoting it whole is enough.
    const std::wstring command =
        L"\"" + program.wstring() + L"\" " + win32::wide_from_utf8(autostart_argument);
    // The size is in bytes and must count the terminating NUL, hence the added one before the
    // multiplication.
    status = RegSetValueExW(key.get(), value_name, 0, REG_SZ,
                            reinterpret_cast<const BYTE *>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        return registry_failure(status);
    }
    return {};
}

Status remove_autostart_entry() {
    KeyGuard key;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, run_key, 0, KEY_SET_VALUE, key.out());
    // A missing key and, below, a missing value both mean there is nothing left to remove, which
    // counts as success.
    if (status == ERROR_FILE_NOT_FOUND) {
        return {};
    }
    if (status != ERROR_SUCCESS) {
        return registry_failure(status);
    }
    status = RegDeleteValueW(key.get(), value_name);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        return registry_failure(status);
    }
    return {};
}

} // namespace orlo::platform
