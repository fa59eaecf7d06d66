#pragma once

#include "mini_yaml.h"

#include <cstdint>
#include <string>

namespace fake_mediamtx {

// A long day of a recording server, until the process is ended: a segment of `segment_bytes`
// every 2 s where the configuration's record path puts them, named by the time it was written;
// numbered log lines, about five a second and a burst of 1,000 every 30 s, after 20,000 at once
// when `notes_dir` is still empty (the day's first launch).
//
// Each numbered line (support/soak_lines.h) carries <launch>, which tells this launch from
// others (launches started later have larger ones), and <n>, counting from 0 within it, so a
// reader of the output can tell a lost line from a line never printed. What was printed is
// kept in `notes_dir`/launch-<launch>, replaced after each write: "<lines> <segments>\n" and the
// newest segment's path on a second line. The segments stop once `notes_dir`/stop-recording
// exists.
[[noreturn]] void run_soak(const Node &config, const std::string &notes_dir,
                           std::uintmax_t segment_bytes);

} // namespace fake_mediamtx
