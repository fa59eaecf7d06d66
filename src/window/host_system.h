#pragma once

#include <cstddef>
#include <string_view>

class QWidget;

namespace orlo::window {

// The few things the window program needs from the operating system itself, one file per system.

// Takes standard input and output for the channel alone: both go binary, the channel keeps
// private copies of them, and whatever else writes to standard output from now on (a library,
// a child process of the web engine) lands on standard error instead. Call once, first thing.
void claim_standard_streams();

// Reads up to `size` bytes of the channel's input into `buffer`: answers the number read, 0 at
// the end of input, or -1 on a read error. Blocks; any thread.
std::ptrdiff_t read_channel_input(char *buffer, std::size_t size);

// Writes all of `data` to the channel's output. Answers false when it could not (the reader is
// gone). Blocks until written; one thread at a time.
bool write_channel_output(std::string_view data);

// Whether `value`, the supervisor variable's text, names the process that started this one.
bool started_by_supervisor(const char *value);

// Asks the system to put `window` in front of every other program's windows (the supervisor
// has allowed this program to take the foreground where the system asks for that).
void bring_to_front(QWidget &window);

} // namespace orlo::window
