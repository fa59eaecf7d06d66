#pragma once

#include "common/result.h"
#include "core/alerts.h"
#include "core/child_process.h"
#include "core/guarded.h"
#include "core/host.h"
#include "core/settings.h"
#include "core/storage_manager_handle.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace orlo {

class Restarter;

// The storage limit that has stood: the one a storage manager has passed with, or one that was
// not lower than the limit standing before it. `generation` counts the storage managers
// started, so that a replaced one that wakes late cannot claim its limit stood.
struct StorageLimitHistory {
    std::optional<std::uint64_t> standing_bytes;
    std::uint64_t generation = 0;
};

// The one application-wide mutable record. Besides its slots, the Backend keeps two small
// records of its own, each behind its own lock and never held with a slot or with each other:
// the bitrate meter (the stream's last byte count and when it was read, so the next media
// status can tell the rate) and the tray status line's memory (the last line shown, and the
// page's last media status answer and when it came, so the application's own status poll can
// reuse it instead of asking the server again).
//
// When several slots are locked together they are always taken in this order: child,
// running_settings, config_file, storage_manager. The minimize-to-tray flag and the tray
// storage item are never held together with another lock.
//
// The first five slots are shared cells because background threads (the exit monitor, the
// storage manager) keep them beyond a command.
struct ProcessState {
    SharedSlot<std::unique_ptr<ChildProcessRecord>> child =
        std::make_shared<Guarded<std::unique_ptr<ChildProcessRecord>>>();
    SharedSlot<std::optional<RunningSettings>> running_settings =
        std::make_shared<Guarded<std::optional<RunningSettings>>>();
    SharedSlot<std::optional<StorageManagerHandle>> storage_manager =
        std::make_shared<Guarded<std::optional<StorageManagerHandle>>>();
    SharedSlot<bool> minimize_to_tray = std::make_shared<Guarded<bool>>(false);
    SharedSlot<std::shared_ptr<TrayItem>> tray_storage_item =
        std::make_shared<Guarded<std::shared_ptr<TrayItem>>>();
    Guarded<std::optional<std::filesystem::path>> config_file;
    // The settings in force: those of the last successful start, with the recordings folder
    // and storage limit of every later live edit, and the keys of the last rotation. Kept in
    // memory only and never written anywhere. Everything that acts later on the server's
    // behalf reads it: a restart after an unexpected end, and the application's own status
    // polls while no page asks. Taken after any other slot held.
    SharedSlot<std::optional<ServerSettings>> settings_in_force =
        std::make_shared<Guarded<std::optional<ServerSettings>>>();
    // Which storage limit has stood, so that a lower one waits before it deletes anything.
    // Outlives each storage manager. Taken after any other slot held.
    SharedSlot<StorageLimitHistory> storage_limits =
        std::make_shared<Guarded<StorageLimitHistory>>();
    // Whether the user has been told that the recordings disk is short of its reserve, and
    // not since seen it back at the reserve. Outlives each storage manager, so replacing one
    // (every edit of a watched field does) does not repeat the warning. No lock.
    std::atomic<bool> disk_shortfall_told{false};
    // Counts the starts of MediaMTX; written with the child slot held, so read beside it it
    // names the run the slot holds.
    std::atomic<std::uint64_t> server_starts{0};
    // What the storage manager's passes measured, oldest first, until the status refresh
    // takes them for the alerts. Bounded: a refresh that does not come cannot make it grow.
    // Taken after any other slot held.
    Guarded<std::vector<RecordingsSample>> recordings_samples;
};

// How often the storage manager passes, and how long a lowered storage limit must stand before
// anything is deleted for it. The defaults are the product's; tests shorten them.
struct StorageTiming {
    std::chrono::milliseconds pass_interval{10'000};
    std::chrono::milliseconds settle{10'000};
};

// What a background thread needs of the application: the host to talk to the page and the
// state record. Cheap to copy; threads keep their own copy.
struct App {
    std::shared_ptr<Host> host;
    std::shared_ptr<ProcessState> state;
    // Told when MediaMTX ends on its own; gone once the backend is.
    std::weak_ptr<Restarter> restarter;
    StorageTiming storage_timing;
};

inline constexpr const char *process_state_unavailable = "Process state is unavailable";

// Whether a MediaMTX process is recorded, the child slot locked only to look. A poisoned
// slot fails with `process_state_unavailable`.
inline Result<bool> server_recorded(ProcessState &state) {
    auto child = state.child->lock();
    if (!child) {
        return make_error(process_state_unavailable);
    }
    return static_cast<bool>(**child);
}

} // namespace orlo
