/*
 * Does the listing, existence test and deletion through the Win32 wide-character calls. list_tree
 * checks the root and hands one vector to list_into, which fills it depth first and stops at the
 * first error; the vector is then dropped. Each find result already carries attributes, size and
 * time, so no entry is opened for them. delete_file tries a plain delete first and changes
 * attributes only after a refusal.
 */
#include "platform/file_tree.h"

#include "platform/os_error.h"
#include "platform/paths.h"

#include <windows.h>

namespace orlo::platform {
namespace {

Error last_error() { return make_error(last_os_error_text()); }

// Joins the halves; the cast comes first because a 32-bit value cannot be shifted by 32. High 1
// and low 2 give 4294967298.
FileTime to_file_time(const FILETIME &time) {
    return static_cast<FileTime>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                 time.dwLowDateTime);
}

// Search handles are released with FindClose, not CloseHandle, and a failed search is
// INVALID_HANDLE_VALUE, not null.
class FindHandle {
  public:
    explicit FindHandle(HANDLE handle) : m_handle(handle) {}
    FindHandle(const FindHandle &) = delete;
    FindHandle &operator=(const FindHandle &) = delete;
    ~FindHandle() {
        if (m_handle != INVALID_HANDLE_VALUE) {
            FindClose(m_handle);
        }
    }
    HANDLE get() const { return m_handle; }

  private:
    HANDLE m_handle;
};

Status list_into(const std::filesystem::path &folder, std::vector<TreeEntry> &out) {
    WIN32_FIND_DATAW entry{};
    // The basic level skips the short names nobody here reads; the large fetch asks for
    // bigger batches from the file system.
    FindHandle find(FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (find.get() == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    // The opening call has already filled entry, so each round handles it before fetching the
    // next.
    for (;;) {
        const std::wstring_view name(entry.cFileName);
        if (name != L"." && name != L"..") {
            std::filesystem::path path = folder / std::wstring(name);
            // dwReserved0 holds the reparse tag when the entry is a reparse point.
            const bool link = is_name_surrogate(entry.dwFileAttributes, entry.dwReserved0);
            // A junction carries the directory attribute too, so the link test must come first or
            // the listing would descend into it.
            if (!link && (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                if (Status below = list_into(path, out); !below) {
                    return below;
                }
            } else {
                const std::uint64_t size =
                    (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
                out.push_back(TreeEntry{std::move(path), link ? EntryKind::link : EntryKind::file,
                                        to_file_time(entry.ftLastWriteTime), size});
            }
        }
        if (!FindNextFileW(find.get(), &entry)) {
            // Running out of entries is reported as a failure too; this code alone means the
            // folder is complete.
            if (GetLastError() == ERROR_NO_MORE_FILES) {
                return {};
            }
            return last_error();
        }
    }
}

} // namespace

Result<std::vector<TreeEntry>> list_tree(const std::filesystem::path &root) {
    if (Status usable = check_path(root); !usable) {
        return std::move(usable).take_error();
    }
    std::vector<TreeEntry> entries;
    if (Status listed = list_into(root, entries); !listed) {
        return std::move(listed).take_error();
    }
    return entries;
}

bool path_exists(const std::filesystem::path &path) {
    if (holds_nul(path)) {
        return false;
    }
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status delete_file(const std::filesystem::path &path) {
    if (Status usable = check_path(path); !usable) {
        return usable;
    }
    if (const int fault = injected_delete_fault(path); fault != 0) {
        return make_error(os_error_text(fault));
    }
    if (DeleteFileW(path.c_str())) {
        return {};
    }
    // Kept at once, because the attribute query below can overwrite the thread's last error.
    const DWORD error = GetLastError();
    // Windows refuses to delete a read-only file; clear the flag and try once more.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // Only the read-only bit is dropped: 0x21 becomes 0x20.
        if (SetFileAttributesW(path.c_str(),
                               attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) &&
            DeleteFileW(path.c_str())) {
            return {};
        }
        return last_error();
    }
    // Reports the first refusal, not whatever the attribute query left behind.
    return make_error(os_error_text(static_cast<int>(error)));
}

} // namespace orlo::platform
