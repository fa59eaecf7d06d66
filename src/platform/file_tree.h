#pragma once

#include "common/result.h"
#include "platform/path_fault.h"

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace orlo::platform {

// A last-write time as the file system keeps it: on Windows the count of 100-nanosecond
// intervals since 1601, on POSIX nanoseconds since 1970. Only order and equality are used.
using FileTime = std::int64_t;

enum class EntryKind {
    file,
    // A symbolic link (POSIX) or a name-surrogate reparse point such as a junction (Windows),
    // to a file or a folder. Listed, never followed.
    link,
};

struct TreeEntry {
    std::filesystem::path path; // the root joined with every name down to the entry
    EntryKind kind;
    FileTime modified; // as the listing reports it
    std::uint64_t size;
};

// Lists every file and link below `root`, depth first in the order the system enumerates
// them: a folder's contents take its place in the list; links are never descended. The
// first folder that cannot be opened or entry that cannot be read ends the listing with the
// OS error text; no partial list is returned. Any thread.
Result<std::vector<TreeEntry>> list_tree(const std::filesystem::path &root);

// Whether the path's metadata can be read, links followed.
bool path_exists(const std::filesystem::path &path);

// Deletes one file, a read-only one included. Fails with the OS error text. Any thread.
Status delete_file(const std::filesystem::path &path);

// Windows' rule for reparse points, kept OS-neutral so it can be checked everywhere: an
// entry is a link when it is a reparse point whose tag has the name-surrogate bit.
constexpr std::uint32_t attribute_reparse_point = 0x400;
constexpr std::uint32_t reparse_tag_name_surrogate_bit = 0x20000000;
constexpr bool is_name_surrogate(std::uint32_t attributes, std::uint32_t reparse_tag) {
    return (attributes & attribute_reparse_point) != 0 &&
           (reparse_tag & reparse_tag_name_surrogate_bit) != 0;
}

// Tests run with rights that let every deletion succeed, and fuzzing must delete nothing
// outside its scratch folder: a fault set here is asked before each delete_file.
using DeleteFault = PathFault;
struct DeleteOperation;

inline void set_delete_fault(DeleteFault fault) {
    detail::FaultSlot<DeleteOperation>::instance().set(std::move(fault));
}

// The injected OS error code for deleting `path`, or 0.
inline int injected_delete_fault(const std::filesystem::path &path) {
    return detail::FaultSlot<DeleteOperation>::instance().ask(path);
}

} // namespace orlo::platform
