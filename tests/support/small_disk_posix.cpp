/*
 * Mounts a tmpfs of the asked size and detaches it when its SmallDisk goes. The first mount
 * unshares the mount namespace; later ones get that stored outcome, a failure included.
 */
#include "support/small_disk.h"

#include "platform/os_error.h"

#include <cstdlib>
#include <mutex>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mount.h>

namespace orlo::test {
namespace {

// Moves the process into a mount namespace of its own, once, and keeps mounts made there from
// reaching the machine's namespace. Threads started afterwards share it.
Status own_mount_namespace() {
    static std::once_flag once;
    static Status result;
    std::call_once(once, [] {
        // A new namespace copies the old one's mounts along with how they propagate. The recursive
        // MS_PRIVATE must therefore come before the first mount, or that could still show outside.
        if (::unshare(CLONE_NEWNS) != 0) {
            result = make_error("cannot have a mount namespace of its own: " +
                                platform::last_os_error_text());
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            result =
                make_error("cannot make its mounts private: " + platform::last_os_error_text());
        }
    });
    return result;
}

} // namespace

Result<std::unique_ptr<SmallDisk>> SmallDisk::mount(std::uint64_t bytes) {
    if (Status own = own_mount_namespace(); !own) {
        return std::move(own).take_error();
    }
    // Made before mounting because its m_parent supplies the directory for the mount point. If the
    // mount then fails, the destructor's umount2 fails too, and that is ignored.
    std::unique_ptr<SmallDisk> disk(new SmallDisk({}));
    disk->m_path = disk->m_parent.path() / "disk";
    std::filesystem::create_directory(disk->m_path);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("orlo-small-disk", disk->m_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0) {
        return make_error("cannot mount a memory file system: " + platform::last_os_error_text());
    }
    return disk;
}

bool small_disk_required() {
    const char *wanted = std::getenv("ORLO_TEST_SMALL_DISK");
    return wanted != nullptr && std::string_view(wanted) == "required";
}

SmallDisk::~SmallDisk() {
    // Runs before m_parent is destroyed, so the disk is detached before TempDir removes the
    // directory. MNT_DETACH works even while files are open there.
    if (!m_path.empty()) {
        ::umount2(m_path.c_str(), MNT_DETACH);
    }
}

} // namespace orlo::test
