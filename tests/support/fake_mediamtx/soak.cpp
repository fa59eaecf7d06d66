/*
 * Plays a recording server that runs for a long time: one loop prints numbered log lines on a
 * fixed beat while a detached thread writes video segments. Both go through a single Notes object,
 * whose mutex keeps their output from mixing and whose totals are saved to a file after each
 * write. The emptiness check on the notes directory has to come before the first save, because
 * that save puts a file there. run_soak does not return, which keeps the Notes object on its stack
 * alive for the detached thread.
 */
#include "soak.h"

#include "publisher.h"
#include "support/segment_writer.h"
#include "support/soak_lines.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fake_mediamtx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr auto line_every = milliseconds(200);
constexpr auto burst_every = seconds(30);
constexpr unsigned burst_lines = 1000;
// The first launch of a day starts with this many lines, so that a reader that keeps a bounded
// log has it full from the start.
constexpr unsigned opening_lines = 20000;
constexpr auto segment_every = seconds(2);

// What this launch has printed and recorded, written out after every change.
class Notes {
  public:
    Notes(fs::path dir, std::uint64_t launch)
        : m_file(dir / ("launch-" + std::to_string(launch))), m_stop(dir / "stop-recording") {}

    // Writes `text` to stdout whole and then notes `lines` more numbered lines.
    void print(const std::string &text, std::uint64_t lines) {
        // Printing, counting and saving share one lock. A kill in between can leave the note
        // behind stdout, but the note does not count lines that were not yet written.
        std::lock_guard lock(m_mutex);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        m_lines += lines;
        save_locked();
    }

    // Logs a finished segment. Its line goes to stdout without raising m_lines, which counts only
    // the numbered lines, so the two totals stay separate.
    void recorded(const fs::path &segment) {
        std::lock_guard lock(m_mutex);
        const std::string line =
            "INF [path orloms] [recorder] segment written: " + segment.string() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        ++m_segments;
        m_newest = segment.string();
        save_locked();
    }

    // Takes no lock because m_stop does not change after construction. A lookup that fails counts
    // as not stopped, so recording goes on.
    bool recording_stopped() const {
        std::error_code error;
        return fs::exists(m_stop, error);
    }

  private:
    // Replaced in one step, so that a kill at any moment leaves the last whole note.
    void save_locked() {
        const fs::path part = m_file.string() + ".part";
        {
            // The inner scope closes the stream, and so flushes it, before the rename puts the
            // file in place.
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out << m_lines << ' ' << m_segments << '\n' << m_newest << '\n';
        }
        // A failed rename is ignored: the old note stays, and the next save writes the full totals
        // again.
        std::error_code error;
        fs::rename(part, m_file, error);
    }

    const fs::path m_file;
    const fs::path m_stop;
    std::mutex m_mutex;
    std::uint64_t m_lines = 0;
    std::uint64_t m_segments = 0;
    std::string m_newest;
};

std::string two_digits(long value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02ld", value);
    return text;
}

// The record path with its placeholders filled from `at` (UTC).
fs::path segment_path(const std::string &pattern, system_clock::time_point at) {
    const auto micros = time_point_cast<microseconds>(at);
    const auto day = floor<days>(micros);
    const year_month_day date(day);
    const hh_mm_ss<microseconds> time(micros - day);
    char fraction[8];
    // Six digits with leading zeros keep names in time order within a second: 4,500 microseconds
    // become 004500.
    std::snprintf(fraction, sizeof fraction, "%06lld",
                  static_cast<long long>(time.subseconds().count()));
    std::string path = replace_all(pattern, "%path", "orloms");
    path = replace_all(path, "%Y", std::to_string(static_cast<int>(date.year())));
    path = replace_all(path, "%m", two_digits(static_cast<long>(unsigned(date.month()))));
    path = replace_all(path, "%d", two_digits(static_cast<long>(unsigned(date.day()))));
    path = replace_all(path, "%H", two_digits(static_cast<long>(time.hours().count())));
    path = replace_all(path, "%M", two_digits(static_cast<long>(time.minutes().count())));
    path = replace_all(path, "%S", two_digits(static_cast<long>(time.seconds().count())));
    path = replace_all(path, "%f", fraction);
    return fs::u8path(path + ".mp4");
}

void record(const std::string &pattern, std::uintmax_t bytes, Notes &notes) {
    // Deadlines advance from the previous deadline, not from the current time, so slow writes do
    // not add up to drift. A continue still runs the increment: a skipped round waits for the next
    // slot, and recording resumes if the stop file goes away.
    for (auto next = steady_clock::now();; next += segment_every) {
        std::this_thread::sleep_until(next);
        if (notes.recording_stopped()) {
            continue;
        }
        const fs::path file = segment_path(pattern, system_clock::now());
        std::error_code error;
        fs::create_directories(file.parent_path(), error);
        if (!orlo::test::segment::write_segment(file, 2, 30, 50, true)) {
            continue;
        }
        fs::resize_file(file, bytes, error);
        notes.recorded(file);
    }
}

} // namespace

void run_soak(const Node &config, const std::string &notes_dir, std::uintmax_t segment_bytes) {
    const auto launch = static_cast<std::uint64_t>(
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
    std::error_code error;
    // A directory that cannot be read sets error and counts as a first launch.
    const bool first_launch = fs::is_empty(fs::u8path(notes_dir), error) || error;
    Notes notes(fs::u8path(notes_dir), launch);
    std::thread(record, record_path(config), segment_bytes, std::ref(notes)).detach();

    std::uint64_t number = 0;
    // 20 rounds of 1,000 lines use the numbers 0 to 19,999; a later launch skips them and starts
    // its steady lines at 0.
    for (unsigned burst = 0; first_launch && burst < opening_lines / burst_lines; ++burst) {
        std::string lines;
        for (unsigned i = 0; i < burst_lines; ++i) {
            lines += orlo::test::soak::numbered_line(launch, number++);
        }
        notes.print(lines, burst_lines);
    }
    const auto started = steady_clock::now();
    auto next_burst = started + burst_every;
    for (auto next = started;; next += line_every) {
        std::this_thread::sleep_until(next);
        // 30 s is 150 ticks of 200 ms, and the burst takes the place of that tick's single line.
        if (steady_clock::now() >= next_burst) {
            next_burst += burst_every;
            std::string burst;
            for (unsigned i = 0; i < burst_lines; ++i) {
                burst += orlo::test::soak::numbered_line(launch, number++);
            }
            notes.print(burst, burst_lines);
        } else {
            notes.print(orlo::test::soak::numbered_line(launch, number++), 1);
        }
    }
}

} // namespace fake_mediamtx
