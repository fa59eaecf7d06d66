#include "core/events.h"

#include <atomic>

namespace orlo {
namespace {

// Numbers every log line of the process in the order it was made. A page that hides what the
// user cleared goes by these, not by clocks, which can jump.
std::atomic<std::uint64_t> g_last_log_seq{0};

} // namespace

const char *log_kind_name(LogKind kind) { return kind == LogKind::notice ? "notice" : "error"; }

void emit_log(Host &host, const std::string &message, LogKind kind) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["message"] = message;
    line["kind"] = log_kind_name(kind);
    line["seq"] = g_last_log_seq.fetch_add(1, std::memory_order_relaxed) + 1;
    try {
        host.emit_event("mediamtx-log", line);
    } catch (...) {
        // An undeliverable event is lost without a report.
    }
}

std::uint64_t last_log_seq() { return g_last_log_seq.load(std::memory_order_relaxed); }

void emit_state(Host &host, bool running) {
    try {
        host.emit_event("mediamtx-state", nlohmann::ordered_json(running));
    } catch (...) {
    }
}

} // namespace orlo
