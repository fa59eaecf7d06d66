#pragma once

#include <cstdint>

namespace orlo::platform {

// Lets the process `process_id` bring its window to the front the next time it asks. Windows
// gives that right only to the program the user last acted on (a tray click, a launch); a
// program that is asked to show another process's window hands the right on with this. A
// request the system refuses is ignored. Nothing to do on POSIX.
void allow_foreground(std::uint64_t process_id);

// Lets any process bring its window to the front the next time it asks: a second launch calls
// this before it asks the running panel to show its window.
void allow_any_foreground();

} // namespace orlo::platform
