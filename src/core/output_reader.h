#pragma once

#include "common/result.h"
#include "core/events.h"
#include "core/state.h"
#include "platform/process.h"

#include <chrono>
#include <cstddef>
#include <functional>

namespace orlo {

// Where a reader gets its bytes: fills the buffer and answers how many bytes came, 0 at the
// end of the stream, or the OS error text of a failed read.
using ByteSource = std::function<Result<std::size_t>(char *buffer, std::size_t size)>;

// Turns one output stream of MediaMTX into log lines of `kind` until the stream ends: one
// line per line feed (a carriage return before it dropped), a last line without a line feed
// at the end, empty lines skipped, a line that is not UTF-8 replaced by one error line, and
// one error line for each failed read. Runs on the calling thread.
void read_output_lines(Host &host, const ByteSource &source, LogKind kind);

// Starts a detached thread that runs read_output_lines over the pipe and closes it at the end.
void start_output_reader(const App &app, platform::PipeReader pipe, LogKind kind);

// Waits until every output reader started so far has finished, at most `limit`. Returns
// whether they all did. Used at exit so that MediaMTX's last lines are not cut off.
bool wait_for_output_readers(std::chrono::milliseconds limit);

} // namespace orlo
