/*
 * Creates folders and reads, writes and removes whole files with POSIX calls. Each public function
 * runs check_path first and returns its error before any system call on the path. Open descriptors
 * sit in a FileDescriptor, so early returns close them. Reads and writes loop, since one call may
 * move fewer bytes than asked.
 */
#include "platform/fs.h"

#include "platform/os_error.h"
#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlo::platform {
namespace {

Error last_error() { return make_error(last_os_error_text()); }

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() {
        // 0 is a valid descriptor, so only negative values count as not open.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }

  private:
    int m_fd;
};

} // namespace

Status create_directory_tree(const std::filesystem::path &path) {
    if (Status usable = check_path(path); !usable) {
        return usable;
    }
    if (const int fault = injected_create_directory_fault(path); fault != 0) {
        return make_error(os_error_text(fault));
    }
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) {
        return make_error(os_error_text(error.value()));
    }
    // Confirms the result is a folder; when the query itself succeeded but found something else,
    // error is clear and ENOTDIR is supplied.
    if (!std::filesystem::is_directory(path, error)) {
        return make_error(os_error_text(error ? error.value() : ENOTDIR));
    }
    return {};
}

Status write_private_file(const std::filesystem::path &path, std::string_view contents) {
    if (Status usable = check_path(path); !usable) {
        return usable;
    }
    // Another user could have placed a file or a link under our name in a shared /tmp: drop
    // whatever is there, then insist on creating a fresh file that does not follow links.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return last_error();
    }
    // O_EXCL makes the open fail if the name reappears after the unlink, so the mode 0600 applies
    // to a file created here.
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        return last_error();
    }
    const char *data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        ssize_t written = ::write(file.get(), data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        // After a short write the rest follows: 10 bytes with 4 written leaves 6, starting at byte
        // 4.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path &path) {
    if (Status usable = check_path(path); !usable) {
        return std::move(usable).take_error();
    }
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return last_error();
    }
    std::string contents;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        // Only a zero count means the end of the file; a short read just goes round again.
        if (got == 0) {
            return contents;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
    }
}

Status remove_file(const std::filesystem::path &path) {
    if (Status usable = check_path(path); !usable) {
        return usable;
    }
    // A missing file is an error here, and a link is removed itself, not its target.
    if (::unlink(path.c_str()) != 0) {
        return last_error();
    }
    return {};
}

} // namespace orlo::platform
