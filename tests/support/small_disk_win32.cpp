/*
 * Refuses to mount on Windows, with an error the test can give for skipping.
 */
#include "support/small_disk.h"

namespace orlo::test {

Result<std::unique_ptr<SmallDisk>> SmallDisk::mount(std::uint64_t) {
    return make_error("a test cannot mount a disk of its own on Windows");
}

SmallDisk::~SmallDisk() = default;

bool small_disk_required() { return false; }

} // namespace orlo::test
