#pragma once

#include "common/result.h"
#include "core/settings.h"
#include "core/state.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace orlo {

// Validates the settings and starts a worker that enforces the limit every 10 seconds and
// refreshes the tray label. A limit lower than the one that has stood waits the settle time
// (10 s) before the first pass, and stands only then; a replacement meanwhile starts the wait
// again. Fails with the settings' validation message. UI thread.
Result<StorageManagerHandle> start_storage_manager(const StorageSettings &settings, const App &app);

// The same with another wait between passes, for tests.
Result<StorageManagerHandle> start_storage_manager(const StorageSettings &settings, const App &app,
                                                   std::chrono::milliseconds pass_interval);

// Takes the handle out of the storage-manager slot and sends it one stop request. A poisoned
// slot means nothing to do.
void stop_storage_manager(ProcessState &state);

struct RetentionResult {
    std::uint64_t files_deleted = 0;
    std::uint64_t bytes_deleted = 0;
};

// The limit step of a retention pass: deletes the oldest files (stable by last-write time)
// until the folder holds no more than `limit_bytes`. A missing folder is (0, 0). Fails with
// the log line's message at the first folder that cannot be listed or file that cannot be
// deleted; files deleted before that stay deleted. Any thread.
Result<RetentionResult> enforce_storage_limit(const std::filesystem::path &folder,
                                              std::uint64_t limit_bytes);

// What one whole retention pass did.
struct RetentionPass {
    RetentionResult limit;           // removed to stay within the storage limit
    RetentionResult reserve;         // removed to keep the reserve free on the disk
    std::uint64_t listed_bytes = 0;  // what the folder's files took before any deletion
    std::uint64_t reserve_bytes = 0; // disk_reserve_bytes of the files the limit step left
    // The disk's free space after the pass: as measured when the pass listed the folder, plus
    // the bytes it deleted since. Empty when it could not be measured; the reserve step is
    // then left out.
    std::optional<std::uint64_t> free_bytes;
};

// One retention pass over a single listing: the limit step, then the reserve step, which,
// while the disk's free space is below the reserve and more than one file is left, deletes
// the oldest file, in the limit step's order and by its rules; the newest file is never
// deleted. A missing folder deletes nothing and still measures the disk it would be on.
// Fails like enforce_storage_limit; deletions before the failure stand. Any thread.
Result<RetentionPass> run_retention_pass(const std::filesystem::path &folder,
                                         std::uint64_t limit_bytes);

// A retention pass and what the storage manager tells of it: a log line for each step that
// deleted something, or the error; once per shortfall (until a pass sees the reserve free
// again) the error line and a "Disk almost full" notification when the disk stays short of
// its reserve; then the tray label. A pass that measured the folder also leaves its figures
// for the alerts (ProcessState::recordings_samples). The worker runs it every 10 seconds.
// Any thread.
void storage_manager_pass(const App &app, const std::filesystem::path &folder,
                          std::uint64_t limit_bytes);

// The update_storage_manager command: while MediaMTX is recorded as running, replaces the
// storage manager with one for the given settings. Accepted settings also become the folder
// and limit in force, which a restart uses. UI thread.
Status update_storage_manager(const StorageSettings &settings, const App &app);

} // namespace orlo
