#pragma once

#include "common/result.h"
#include "platform/path_fault.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace orlo::platform {

// Errors carry the OS error text alone ("No such file or directory (os error 2)"); callers
// put their own message in front.

// Creates the directory and every missing parent; an existing directory is success.
Status create_directory_tree(const std::filesystem::path &path);

// A fault asked before each create_directory_tree with the path it was given (path_fault.h).
struct CreateDirectoryOperation;
inline void set_create_directory_fault(PathFault fault) {
    detail::FaultSlot<CreateDirectoryOperation>::instance().set(std::move(fault));
}
inline int injected_create_directory_fault(const std::filesystem::path &path) {
    return detail::FaultSlot<CreateDirectoryOperation>::instance().ask(path);
}

// Writes a file only this user can read; any file already at the path is replaced. POSIX:
// removed, then created exclusively with mode 0600, never followed through a link. Windows:
// created or truncated, private through the access list of the user's own directory it is
// meant for (the temporary directory).
Status write_private_file(const std::filesystem::path &path, std::string_view contents);

// Reads a whole file as bytes.
Result<std::string> read_file(const std::filesystem::path &path);

// Deletes a file; errors are reported, callers decide whether they matter.
Status remove_file(const std::filesystem::path &path);

} // namespace orlo::platform
