#pragma once

#include "core/state.h"

#include <filesystem>
#include <functional>

namespace orlo {

// Starts a detached thread that looks every 500 ms whether the MediaMTX process `watched`
// (the record in the child slot at launch) has ended. When it has, the thread tidies under
// the child slot's lock: takes the record out, empties the running settings, stops the
// storage manager, deletes `config_file` and reports the exit as an error line and the state
// false, then tells the host and the restarter. It ends silently once the slot no longer
// holds `watched` (stopped, found ended by
// server_status, or replaced) or is poisoned; a failed query is reported and ends it too.
void start_exit_monitor(const App &app, const ChildProcessRecord *watched,
                        std::filesystem::path config_file);

// For tests, which set the pace of the monitors started after this call: in each such
// monitor's thread, `pace(false)` runs in place of every 500 ms pause before a look at the
// process (it may block), and `pace(true)` runs once after the monitor has stopped watching.
// Set nothing to go back to the pause. Any thread.
void set_exit_monitor_pace(std::function<void(bool stopped)> pace);

} // namespace orlo
