#include "core/output_reader.h"

#include "core/utf8.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace orlo {
namespace {

constexpr std::size_t buffer_size = 8192;

// A pipe that fails every read (a handle gone bad) would otherwise be retried in a tight loop
// for ever, flooding the page; after this many failures in a row the reader gives up.
constexpr int failures_before_giving_up = 100;

void deliver_line(Host &host, std::string &line, bool ended_by_line_feed, LogKind kind) {
    if (!is_valid_utf8(line)) {
        emit_log(host, "Could not read MediaMTX output: stream did not contain valid UTF-8",
                 LogKind::error);
        return;
    }
    if (ended_by_line_feed) {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
    }
    if (!line.empty()) {
        emit_log(host, line, kind);
    }
}

} // namespace

void read_output_lines(Host &host, const ByteSource &source, LogKind kind) {
    std::array<char, buffer_size> buffer{};
    std::string line;
    int failures_in_a_row = 0;
    for (;;) {
        auto got = source(buffer.data(), buffer.size());
        if (!got) {
            emit_log(host, "Could not read MediaMTX output: " + got.error(), LogKind::error);
            if (++failures_in_a_row >= failures_before_giving_up) {
                return;
            }
            continue;
        }
        failures_in_a_row = 0;
        if (*got == 0) {
            if (!line.empty()) {
                deliver_line(host, line, false, kind);
            }
            return;
        }
        const char *next = buffer.data();
        const char *end = buffer.data() + *got;
        while (next < end) {
            const auto *feed = static_cast<const char *>(
                std::memchr(next, '\n', static_cast<std::size_t>(end - next)));
            if (feed == nullptr) {
                line.append(next, end);
                break;
            }
            line.append(next, feed + 1);
            deliver_line(host, line, true, kind);
            line.clear();
            next = feed + 1;
        }
    }
}

void start_output_reader(const App &app, platform::PipeReader pipe, LogKind kind) {
    std::thread([host = app.host, pipe = std::move(pipe), kind]() mutable {
        read_output_lines(
            *host, [&pipe](char *buffer, std::size_t size) { return pipe.read(buffer, size); },
            kind);
    }).detach();
}

} // namespace orlo
