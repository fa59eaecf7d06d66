#pragma once

#include "core/host.h"

#include <string>

namespace orlo {

enum class LogKind { notice, error };

const char *log_kind_name(LogKind kind);

// Sends `mediamtx-log` with {"message": ..., "kind": ...}. Any thread; never fails.
void emit_log(Host &host, const std::string &message, LogKind kind);

// Sends `mediamtx-state` with a bare boolean. Any thread; never fails.
void emit_state(Host &host, bool running);

} // namespace orlo
