/*
 * Splits a byte stream into log lines and does so on detached threads that a shutdown can wait
 * for. Each thread pulls chunks into a fixed buffer, carries an unfinished line over in a string,
 * and passes finished lines to the log. The threads share one counter under a mutex, which goes up
 * before a thread starts and down once its pipe object is gone; a wait is a wait for that counter
 * to reach zero.
 */
#include "core/output_reader.h"

#include "core/utf8.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orlo {
namespace {

constexpr std::size_t buffer_size = 8192;

// A pipe that fails every read (a handle gone bad) would otherwise be retried in a tight loop
// for ever, flooding the page; after this many failures in a row the reader gives up.
constexpr int failures_before_giving_up = 100;

// Validity is judged on the whole line, so a multi-byte character split between two reads is
// joined again before it is checked.
void deliver_line(Host &host, std::string &line, bool ended_by_line_feed, LogKind kind) {
    if (!is_valid_utf8(line)) {
        emit_log(host, "Could not read MediaMTX output: stream did not contain valid UTF-8",
                 LogKind::error);
        return;
    }
    if (ended_by_line_feed) {
        line.pop_back();
        // One carriage return at most is dropped: "a\r\r\n" is logged as "a\r", while "\r\n"
        // becomes empty and is skipped.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
    }
    if (!line.empty()) {
        emit_log(host, line, kind);
    }
}

// How many reader threads are still running, for wait_for_output_readers.
struct ActiveReaders {
    std::mutex mutex;
    std::condition_variable finished;
    int count = 0;
};

ActiveReaders &active_readers() {
    // Never destroyed: detached readers may still finish while the program exits.
    static auto *readers = new ActiveReaders();
    return *readers;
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
            // With "ab\ncd" in the buffer, "ab\n" is delivered now and "cd" waits in `line` until
            // a later read brings its line feed or the stream ends.
            line.append(next, feed + 1);
            deliver_line(host, line, true, kind);
            line.clear();
            next = feed + 1;
        }
    }
}

void start_output_reader(const App &app, platform::PipeReader pipe, LogKind kind) {
    ActiveReaders &readers = active_readers();
    {
        std::lock_guard<std::mutex> guard(readers.mutex);
        // Counted here and not in the new thread, so a wait that begins right after this call
        // already includes the reader.
        ++readers.count;
    }
    std::thread([host = app.host, pipe = std::move(pipe), kind, &readers]() mutable {
        {
            // The inner scope destroys the pipe before the count drops, so a waiter that sees zero
            // knows the pipes are done with too.
            platform::PipeReader owned = std::move(pipe);
            read_output_lines(
                *host,
                [&owned](char *buffer, std::size_t size) { return owned.read(buffer, size); },
                kind);
        }
        std::lock_guard<std::mutex> guard(readers.mutex);
        --readers.count;
        readers.finished.notify_all();
    }).detach();
}

bool wait_for_output_readers(std::chrono::milliseconds limit) {
    ActiveReaders &readers = active_readers();
    std::unique_lock<std::mutex> lock(readers.mutex);
    // The condition is tested before sleeping, so with no reader running this returns true at
    // once.
    return readers.finished.wait_for(lock, limit, [&] { return readers.count == 0; });
}

} // namespace orlo
