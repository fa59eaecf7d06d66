/*
 * Reads an open file through a Win32 handle stored as an integer. open takes the handle, stamp and
 * read_at query it directly, and moves leave no_handle behind so that one object closes it.
 * read_at gathers pieces until the request is met or the file ends, and returns the count.
 */
#include "platform/input_file.h"

#include "platform/os_error.h"
#include "platform/paths.h"

#include <utility>
#include <windows.h>

namespace orlo::platform {
namespace {

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
// The empty mark is INVALID_HANDLE_VALUE, the value CreateFileW returns on failure, not null.
const std::intptr_t no_handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

} // namespace

Result<InputFile> InputFile::open(const std::filesystem::path &path) {
    if (Status usable = check_path(path); !usable) {
        return std::move(usable).take_error();
    }
    // Full sharing: the recorder goes on writing, and the retention pass may delete the file
    // while it is being measured.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return make_error(last_os_error_text());
    }
    return InputFile(reinterpret_cast<std::intptr_t>(handle));
}

InputFile::InputFile(InputFile &&other) noexcept
    : m_handle(std::exchange(other.m_handle, no_handle)) {}

InputFile &InputFile::operator=(InputFile &&other) noexcept {
    if (this != &other) {
        // Released before the new handle replaces it, or nothing would close it.
        close();
        m_handle = std::exchange(other.m_handle, no_handle);
    }
    return *this;
}

InputFile::~InputFile() { close(); }

void InputFile::close() {
    if (m_handle != no_handle) {
        CloseHandle(handle_of(m_handle));
        m_handle = no_handle;
    }
}

Result<FileStamp> InputFile::stamp() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_of(m_handle), &info)) {
        return make_error(last_os_error_text());
    }
    // The size arrives as two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
    const std::uint64_t length =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const FileTime modified = static_cast<FileTime>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime);
    return FileStamp{length, modified};
}

Result<std::size_t> InputFile::read_at(std::uint64_t offset, char *buffer, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t left = size - done;
        // ReadFile counts in a DWORD, so a request goes in pieces of at most 0x40000000 bytes;
        // three times that size takes at least three calls.
        const DWORD piece = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        // Split below into halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
        const std::uint64_t at = offset + done;
        // The offset travels in the OVERLAPPED structure, so reads never share a file position.
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        if (!ReadFile(handle_of(m_handle), buffer + done, piece, &got, &where)) {
            // With an explicit offset, starting at or past the end fails with this code; it counts
            // as end of file, so the bytes already read are returned.
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return make_error(last_os_error_text());
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

} // namespace orlo::platform
