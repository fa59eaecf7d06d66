#pragma once

#include "common/result.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace orlo::test {

// A disk of a chosen, small size for one test, so free space can be filled and counted
// exactly: a memory file system mounted on a fresh folder, in a mount namespace of the test
// process's own, so it goes with the process however the test ends. Needs the right to mount;
// where that is missing (and on Windows) `mount` says why, and the test skips with that.
class SmallDisk {
  public:
    // `bytes` is best a multiple of 64 KiB: the disk and every file then count whole blocks.
    static Result<std::unique_ptr<SmallDisk>> mount(std::uint64_t bytes);

    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    ~SmallDisk();

    const std::filesystem::path &path() const { return m_path; }

  private:
    explicit SmallDisk(std::filesystem::path path) : m_path(std::move(path)) {}

    TempDir m_parent;
    std::filesystem::path m_path;
};

// Whether this run must have small disks, so that a test that cannot mount one fails instead
// of skipping: ORLO_TEST_SMALL_DISK=required, which scripts/test sets because CI runs as root
// and can mount. Never on Windows, where no test mounts a disk.
bool small_disk_required();

// Writes `bytes` bytes of real data (no holes), so the file takes its room on the disk.
void write_filled_file(const std::filesystem::path &path, std::uint64_t bytes);

} // namespace orlo::test
