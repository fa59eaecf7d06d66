#pragma once

#include "core/state.h"

#include <functional>
#include <memory>

namespace orlo {

// What follows an end of MediaMTX that nobody asked for: a restart, unless the user's own
// start is what found it.
enum class AfterEnd { restart, nothing };

// Every end of MediaMTX that the user did not ask for goes through here, once, by whoever
// sees it first (the exit monitor, server_status, or a start), with the child slot locked and
// holding the ended record: takes the record out, empties the running settings, deletes the
// configuration file, stops the storage manager, reports the exit as an error line and the
// state false, tells the host, and hands the restart decision to the restarter.
void report_server_end(const App &app, std::unique_ptr<ChildProcessRecord> &record,
                       const ExitStatus &status, AfterEnd after);

// Starts a detached thread that looks every 500 ms whether the MediaMTX process `watched`
// (the record in the child slot at launch) has ended, and reports it through
// report_server_end when it has. It ends silently once the slot no longer holds `watched`
// (stopped, found ended by someone else, or replaced) or is poisoned; a failed query is
// reported and ends it too.
void start_exit_monitor(const App &app, const ChildProcessRecord *watched);

// For tests, which set the pace of the monitors started after this call: in each such
// monitor's thread, `pace(false)` runs in place of every 500 ms pause before a look at the
// process (it may block), and `pace(true)` runs once after the monitor has stopped watching.
// Set nothing to go back to the pause. Any thread.
void set_exit_monitor_pace(std::function<void(bool stopped)> pace);

} // namespace orlo
