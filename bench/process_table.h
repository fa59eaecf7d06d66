#pragma once

// The processes the kernel lists in /proc, for the benchmarks that watch the panel's programs
// from outside: who is whose parent, which have ended, their names and CPU time. Linux only.

#include <string>
#include <sys/types.h>
#include <vector>

namespace orlo::bench {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';                 // 'Z' for ended but not yet waited for
    std::string name;                 // the kernel's short command name
    unsigned long long cpu_ticks = 0; // user and system time, in clock ticks
};

// Every process readable now; one that ends while it is read is left out.
std::vector<ProcessEntry> process_table();

// Its arguments joined by spaces; empty once it is gone.
std::string command_line(pid_t pid);

// The web engine's renderer of the page below the window program `program`, or 0.
pid_t renderer_below(pid_t program);

} // namespace orlo::bench
