#include "platform/fs.h"

#include "platform/os_error.h"
#include "platform/paths.h"

#include <windows.h>

namespace orlo::platform {
namespace {

Error last_error() { return make_error(last_os_error_text()); }

class FileHandle {
  public:
    explicit FileHandle(HANDLE handle) : m_handle(handle) {}
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    ~FileHandle() {
        if (valid()) {
            CloseHandle(m_handle);
        }
    }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }

  private:
    HANDLE m_handle;
};

bool names_a_directory(const std::filesystem::path &path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Status create_tree(const std::filesystem::path &path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) {
        return {};
    }
    DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND) {
        // Make the parents first. The parent of a volume root is itself, which ends the climb;
        // its own failure is then the one reported.
        const std::filesystem::path parent = path.parent_path();
        if (!parent.empty() && parent != path) {
            if (auto made = create_tree(parent); !made) {
                return made;
            }
            if (CreateDirectoryW(path.c_str(), nullptr)) {
                return {};
            }
            error = GetLastError();
        }
    }
    // Another creator may have won the race; an existing directory is what was asked for. A
    // drive root answers "access denied" rather than "exists" on some systems.
    if ((error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) &&
        names_a_directory(path)) {
        return {};
    }
    return make_error(os_error_text(static_cast<int>(error)));
}

} // namespace

Status create_directory_tree(const std::filesystem::path &path) {
    if (Status usable = check_path(path); !usable) {
        return usable;
    }
    if (const int fault = injected_create_directory_fault(path); fault != 0) {
        return make_error(os_error_text(fault));
    }
    return create_tree(path);
}

Status write_private_file(const std::filesystem::path &path, std::string_view contents) {
    if (Status usable = check_path(path); !usable) {
        return usable;
    }
    // The temporary directory belongs to the user alone, so the file there inherits an access
    // list nobody else is on; an old file of the same name is truncated.
    FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return last_error();
    }
    const char *data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const DWORD piece = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file.get(), data, piece, &written, nullptr)) {
            return last_error();
        }
        data += written;
        left -= written;
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path &path) {
    if (Status usable = check_path(path); !usable) {
        return std::move(usable).take_error();
    }
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return last_error();
    }
    std::string contents;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return last_error();
        }
        if (got == 0) {
            return contents;
        }
        contents.append(buffer, got);
    }
}

Status remove_file(const std::filesystem::path &path) {
    if (Status usable = check_path(path); !usable) {
        return usable;
    }
    if (!DeleteFileW(path.c_str())) {
        return last_error();
    }
    return {};
}

} // namespace orlo::platform
