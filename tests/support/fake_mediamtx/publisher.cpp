/*
 * Plays the recorder of a publisher on the path "orloms". record_segments takes the file name
 * pattern from the configuration through record_path, fills in a fixed date with segment_file, and
 * writes each segment with a chosen size and age before announcing it on stdout.
 */
#include "publisher.h"

#include "support/segment_writer.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace fake_mediamtx {

// The path's own entry wins over pathDefaults, and the built-in pattern serves when neither sets
// recordPath.
std::string record_path(const Node &config) {
    if (const Node *paths = config.find("paths")) {
        if (const Node *entry = paths->find("orloms")) {
            if (const Node *path = entry->find("recordPath")) {
                return path->scalar;
            }
        }
    }
    if (const Node *defaults = config.find("pathDefaults")) {
        if (const Node *path = defaults->find("recordPath")) {
            return path->scalar;
        }
    }
    return "./recordings/%path/%Y-%m-%d_%H-%M-%S-%f";
}

// The search goes on behind the inserted text, so a replacement is not itself replaced. An empty
// from would match everywhere and never end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

namespace {

// The segment's file name for a start `index` minutes into the day.
std::string segment_file(std::string pattern, unsigned index) {
    char minute[3];
    // The modulo keeps two digits, which fill the buffer with the terminator. Index 7 with the
    // built-in pattern gives ./recordings/orloms/2026-01-02_03-07-00-000000.mp4.
    std::snprintf(minute, sizeof minute, "%02u", index % 60);
    pattern = replace_all(pattern, "%path", "orloms");
    pattern = replace_all(pattern, "%Y", "2026");
    pattern = replace_all(pattern, "%m", "01");
    pattern = replace_all(pattern, "%d", "02");
    pattern = replace_all(pattern, "%H", "03");
    pattern = replace_all(pattern, "%M", minute);
    pattern = replace_all(pattern, "%S", "00");
    pattern = replace_all(pattern, "%f", "000000");
    return pattern + ".mp4";
}

} // namespace

std::string record_segments(const Node &config, unsigned count, std::uintmax_t bytes) {
    const std::string pattern = record_path(config);
    // Read once, so that the ages keep even steps: with count 3 the files are 3, 2 and 1 minutes
    // old.
    const auto now = std::filesystem::file_time_type::clock::now();
    for (unsigned i = 0; i < count; ++i) {
        const std::filesystem::path file = std::filesystem::u8path(segment_file(pattern, i));
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        auto written = orlo::test::segment::write_segment(file, 2, 30, 50, true);
        if (!written) {
            return written.error();
        }
        // Cuts or extends the written file to exactly the requested size.
        std::filesystem::resize_file(file, bytes, error);
        if (error) {
            return error.message();
        }
        // Oldest first, a minute apart, so that age order is clear to whoever prunes.
        std::filesystem::last_write_time(file, now - std::chrono::minutes(count - i), error);
        // Printed after size and time are set, and flushed at once, so whoever reacts to the line
        // finds the file finished.
        std::printf("INF [path orloms] [recorder] segment written: %s\n", file.string().c_str());
        std::fflush(stdout);
    }
    return "";
}

} // namespace fake_mediamtx
