#include "platform/disk_space.h"

#include "platform/os_error.h"
#include "platform/paths.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace orlo::platform {

Result<std::uint64_t> free_disk_bytes(const std::filesystem::path &path) {
    if (Status usable = check_path(path); !usable) {
        return std::move(usable).take_error();
    }
    if (const FreeSpaceAnswer injected = injected_free_space(path); injected.error != 0) {
        return make_error(os_error_text(injected.error));
    } else if (injected.bytes) {
        return *injected.bytes;
    }
    std::error_code error;
    std::filesystem::path probe = std::filesystem::absolute(path, error);
    if (error) {
        return make_error(os_error_text(error.value()));
    }
    for (;;) {
        struct statvfs info {};
        if (::statvfs(probe.c_str(), &info) == 0) {
            // f_bavail leaves out the blocks kept for the superuser: what this user can write.
            return static_cast<std::uint64_t>(info.f_bavail) *
                   static_cast<std::uint64_t>(info.f_frsize);
        }
        const int code = errno;
        // Only a missing name sends the query one folder up (ENOTDIR: a file stands where a
        // folder was named); anything else is the answer.
        std::filesystem::path parent = probe.parent_path();
        if ((code != ENOENT && code != ENOTDIR) || parent == probe || parent.empty()) {
            return make_error(os_error_text(code));
        }
        probe = std::move(parent);
    }
}

} // namespace orlo::platform
