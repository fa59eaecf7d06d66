#pragma once

#include "core/host.h"

#include <cstdint>
#include <string>

namespace orlo {

enum class LogKind { notice, error };

const char *log_kind_name(LogKind kind);

// Sends `mediamtx-log` with {"message": ..., "kind": ..., "seq": ...}. `seq` is the line's place
// in the log of this run: one counter for the whole process, from 1, so a later line always has
// a greater number, whoever sent it. Any thread; never fails.
void emit_log(Host &host, const std::string &message, LogKind kind);

// The `seq` of the newest line numbered so far in this process; 0 before the first. Any thread.
std::uint64_t last_log_seq();

// Sends `mediamtx-state` with a bare boolean. Any thread; never fails.
void emit_state(Host &host, bool running);

} // namespace orlo
