/*
 * Lists a folder tree, tests for a path and deletes a file through POSIX calls. list_tree checks
 * the root, then list_into appends entries to one shared vector while it recurses into subfolders.
 * The first error passes up through every level, and list_tree returns it in place of the vector.
 * Deletion asks the injected fault before it touches the disk.
 */
#include "platform/file_tree.h"

#include "platform/os_error.h"
#include "platform/paths.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlo::platform {
namespace {

Error last_error() { return make_error(last_os_error_text()); }

// Widens before multiplying so the sum is formed in 64 bits: 2 s and 5 ns give 2'000'000'005.
FileTime modified_time(const struct stat &info) {
    return static_cast<FileTime>(info.st_mtim.tv_sec) * 1'000'000'000 +
           static_cast<FileTime>(info.st_mtim.tv_nsec);
}

class Directory {
  public:
    explicit Directory(DIR *dir) : m_dir(dir) {}
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;
    ~Directory() {
        if (m_dir != nullptr) {
            ::closedir(m_dir);
        }
    }
    DIR *get() const { return m_dir; }

  private:
    DIR *m_dir;
};

Status list_into(const std::filesystem::path &folder, std::vector<TreeEntry> &out) {
    Directory dir(::opendir(folder.c_str()));
    if (dir.get() == nullptr) {
        return last_error();
    }
    // Borrowed from the stream: closedir closes it, so it must not be closed here.
    const int dir_fd = ::dirfd(dir.get());
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return last_error();
            }
            return {};
        }
        const std::string_view name(entry->d_name);
        // Following these two would recurse into the same folder or its parent without end.
        if (name == "." || name == "..") {
            continue;
        }
        // lstat relative to the open folder: a link is seen as itself, never followed.
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return last_error();
        }
        std::filesystem::path path = folder / name;
        if (S_ISDIR(info.st_mode)) {
            // The parent stream stays open meanwhile, so each level of depth holds one descriptor.
            if (Status below = list_into(path, out); !below) {
                return below;
            }
            continue;
        }
        out.push_back(TreeEntry{std::move(path),
                                S_ISLNK(info.st_mode) ? EntryKind::link : EntryKind::file,
                                modified_time(info), static_cast<std::uint64_t>(info.st_size)});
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
    // stat stops at the first NUL and would answer for a shorter path.
    if (holds_nul(path)) {
        return false;
    }
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

Status delete_file(const std::filesystem::path &path) {
    if (Status usable = check_path(path); !usable) {
        return usable;
    }
    if (const int fault = injected_delete_fault(path); fault != 0) {
        return make_error(os_error_text(fault));
    }
    // The file's own mode does not matter to unlink: read-only files go like any other.
    if (::unlink(path.c_str()) != 0) {
        return last_error();
    }
    return {};
}

} // namespace orlo::platform
