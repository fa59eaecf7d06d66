#pragma once

#include "common/result.h"
#include "core/settings.h"
#include "core/state.h"

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace orlo {

// Validates the settings and starts a worker that enforces the limit every 10 seconds and
// refreshes the tray label. Fails with the settings' validation message. UI thread.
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

// One retention pass: deletes the oldest files (stable by last-write time) until the folder
// holds no more than `limit_bytes`. A missing folder is (0, 0). Fails with the log line's
// message at the first folder that cannot be listed or file that cannot be deleted; files
// deleted before that stay deleted. Any thread.
Result<RetentionResult> enforce_storage_limit(const std::filesystem::path &folder,
                                              std::uint64_t limit_bytes);

// The update_storage_manager command: while MediaMTX is recorded as running, replaces the
// storage manager with one for the given settings. UI thread.
Status update_storage_manager(const StorageSettings &settings, const App &app);

} // namespace orlo
