/*
 * Keeps one descriptor open and answers size, time and reads from it rather than from the path. A
 * rename or deletion after open therefore does not change which file is seen. Moves pass the
 * descriptor on, and -1 marks an object with nothing to close.
 */
#include "platform/input_file.h"

#include "platform/os_error.h"
#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace orlo::platform {

Result<InputFile> InputFile::open(const std::filesystem::path &path) {
    if (Status usable = check_path(path); !usable) {
        return std::move(usable).take_error();
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return make_error(last_os_error_text());
    }
    return InputFile(fd);
}

InputFile::InputFile(InputFile &&other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

InputFile &InputFile::operator=(InputFile &&other) noexcept {
    if (this != &other) {
        // Our own descriptor goes first, or it would leak when overwritten; the self test keeps a
        // self-move from closing it.
        close();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

InputFile::~InputFile() { close(); }

void InputFile::close() {
    if (m_handle >= 0) {
        ::close(static_cast<int>(m_handle));
        m_handle = -1;
    }
}

Result<FileStamp> InputFile::stamp() const {
    struct stat info {};
    if (::fstat(static_cast<int>(m_handle), &info) != 0) {
        return make_error(last_os_error_text());
    }
    return FileStamp{static_cast<std::uint64_t>(info.st_size),
                     static_cast<FileTime>(info.st_mtim.tv_sec) * 1'000'000'000 +
                         static_cast<FileTime>(info.st_mtim.tv_nsec)};
}

// pread takes its own offset and leaves the descriptor's position alone. With size 100 and 60
// bytes got, the next call asks for 40 at offset + 60.
Result<std::size_t> InputFile::read_at(std::uint64_t offset, char *buffer, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(static_cast<int>(m_handle), buffer + done, size - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return make_error(last_os_error_text());
        }
        // End of file: the caller gets the count gathered so far, possibly 0.
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

} // namespace orlo::platform
