#pragma once

#include "common/result.h"
#include "core/settings.h"
#include "core/state.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

namespace orlo {

// What a bundled resource is: a program may also be found under its name + ".exe".
enum class ResourceKind { file, program };

// The full path of a bundled resource: the host's resource directory first, then its
// development resource folder. Fails with "Could not find application resources: " + cause,
// or "Bundled resource is missing: " + the path in the resource directory.
Result<std::filesystem::path> resolve_resource(Host &host, std::string_view name,
                                               ResourceKind kind);

// Refused by start_server while a recorded MediaMTX still runs.
inline constexpr const char *already_running_message = "MediaMTX is already running";

// Validates the settings, writes MediaMTX's configuration, launches MediaMTX with it, records
// it in the state and as the settings in force, starts the storage manager, the output readers
// and the exit monitor, and tells the page. A recorded MediaMTX that has ended unseen is
// reported first and replaced. Answers null, or the first failure's message. Only from a
// thread that lives as long as the application: the child is tied to the launching thread.
Result<nlohmann::ordered_json> start_server(const App &app, const ServerSettings &settings);

// Ends a running MediaMTX, waits for it, empties its slots, deletes the configuration file and
// tells the page. Null also when nothing runs (the storage manager is stopped regardless).
Result<nlohmann::ordered_json> stop_server(const App &app);

// At application exit: stops the storage manager and ends a running MediaMTX, waiting for it.
// Sends nothing and never fails.
void stop_at_exit(ProcessState &state);

} // namespace orlo
