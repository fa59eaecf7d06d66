#pragma once

#include "common/result.h"
#include "platform/path_fault.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

namespace orlo::platform {

// The bytes this user may still write on the volume that holds `path`. A path that does not
// exist yet is measured at its nearest existing ancestor, so a folder still to be created
// reports the disk it will be created on; a relative path is taken against the working
// directory. Fails with the OS error text when no ancestor can be measured. Any thread.
Result<std::uint64_t> free_disk_bytes(const std::filesystem::path &path);

// What a stand-in for free_disk_bytes answers, asked with the path the caller gave: a
// non-zero `error` makes the query fail with that OS error code, else `bytes`, when set, is
// the answer; an empty answer lets the system be asked. Tests use it to give the disk any
// size; benchmarks to leave the system call out.
struct FreeSpaceAnswer {
    int error = 0;
    std::optional<std::uint64_t> bytes;
};
using FreeSpaceFault = std::function<FreeSpaceAnswer(const std::filesystem::path &)>;
struct FreeSpaceOperation;

inline void set_free_space_fault(FreeSpaceFault fault) {
    detail::FaultSlot<FreeSpaceOperation, FreeSpaceAnswer>::instance().set(std::move(fault));
}
inline FreeSpaceAnswer injected_free_space(const std::filesystem::path &path) {
    return detail::FaultSlot<FreeSpaceOperation, FreeSpaceAnswer>::instance().ask(path);
}

} // namespace orlo::platform
