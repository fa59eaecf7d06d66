#pragma once

// The numbered log lines of the MediaMTX stand-in's soak step, and the check of a kept log
// against what the stand-in printed. The line's form is shared here by the stand-in that
// prints it and the soak run that reads it back.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orlo::test::soak {

// Line `number` (from 0) of the launch `launch`, with its line end.
inline std::string numbered_line(std::uint64_t launch, std::uint64_t number) {
    return "INF [soak] line " + std::to_string(launch) + " " + std::to_string(number) +
           " [conn 127.0.0.1:50000] [session 1a2b3c4d] opened, 1 track (H264)\n";
}

// The launch and number of a numbered line, found anywhere in `text`; nothing for any other.
inline std::optional<std::pair<std::uint64_t, std::uint64_t>>
read_numbered_line(const std::string &text) {
    const auto at = text.find("[soak] line ");
    unsigned long long launch = 0;
    unsigned long long number = 0;
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, "[soak] line %llu %llu", &launch, &number) != 2) {
        return std::nullopt;
    }
    return std::make_pair(static_cast<std::uint64_t>(launch), static_cast<std::uint64_t>(number));
}

// What one launch of the stand-in noted of itself.
struct LaunchNote {
    std::uint64_t lines = 0;    // numbered lines printed, at least
    std::uint64_t segments = 0; // segments written
    std::string newest;         // the newest segment's path
};

// Every launch's notes in `dir`, oldest launch first.
std::map<std::uint64_t, LaunchNote> read_notes(const std::filesystem::path &dir);

struct LineCheck {
    std::uint64_t printed = 0;  // numbered lines printed in all
    std::uint64_t numbered = 0; // numbered lines kept
    std::uint64_t lost = 0;     // of the newest printed, missing or out of order
};

// The numbered lines among `kept` (the kept log's messages, oldest first, `dropped` lines
// having gone before them) against what the launches in `notes` printed: they must be the
// newest printed, in order, none missing, and, while nothing was dropped, from the first.
// A launch's count in its notes is a floor (a kill can fall between a write and its note), so
// the log may hold more of a launch than noted.
LineCheck check_lines(const std::vector<std::string> &kept, std::uint64_t dropped,
                      std::map<std::uint64_t, LaunchNote> notes);

} // namespace orlo::test::soak
