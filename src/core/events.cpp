#include "core/events.h"

namespace orlo {

const char *log_kind_name(LogKind kind) { return kind == LogKind::notice ? "notice" : "error"; }

void emit_log(Host &host, const std::string &message, LogKind kind) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["message"] = message;
    line["kind"] = log_kind_name(kind);
    try {
        host.emit_event("mediamtx-log", line);
    } catch (...) {
        // An undeliverable event is lost without a report.
    }
}

void emit_state(Host &host, bool running) {
    try {
        host.emit_event("mediamtx-state", nlohmann::ordered_json(running));
    } catch (...) {
    }
}

} // namespace orlo
