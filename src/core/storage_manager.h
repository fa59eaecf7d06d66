#pragma once

#include "common/result.h"
#include "core/settings.h"
#include "core/state.h"

namespace orlo {

// Validates the settings and starts a worker that enforces the limit every 10 seconds and
// refreshes the tray label. Fails with the settings' validation message. UI thread.
Result<StorageManagerHandle> start_storage_manager(const StorageSettings &settings, const App &app);

// Takes the handle out of the storage-manager slot and sends it one stop request. A poisoned
// slot means nothing to do.
void stop_storage_manager(ProcessState &state);

} // namespace orlo
