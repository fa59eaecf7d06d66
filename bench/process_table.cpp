/*
 * Reads process details from /proc and searches them for a renderer below a given program.
 * process_table() takes one pass over the numbered directories, and renderer_below() walks the
 * parent links of that single snapshot, reading command lines as it goes. Nothing is kept between
 * calls.
 */
#include "process_table.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orlo::bench {

std::vector<ProcessEntry> process_table() {
    std::vector<ProcessEntry> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(proc)) {
        // atoi() gives 0 for names that do not start with a number, such as "self", so those
        // entries are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), {});
        // pid (name) state ppid ...: the name may hold spaces and parentheses, so the fields
        // are read after its last ')'.
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) {
            continue;
        }
        ProcessEntry process;
        process.pid = pid;
        process.name = text.substr(open + 1, close - open - 1);
        // Skips the ')' and the space after it, so that fields[0] is the state.
        std::istringstream rest(text.substr(close + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
        // From the state on: state, ppid, ..., utime (12th), stime (13th).
        if (fields.size() < 13) {
            continue;
        }
        process.state = fields[0][0];
        process.parent = static_cast<pid_t>(std::atoi(fields[1].c_str()));
        process.cpu_ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
        found.push_back(std::move(process));
    }
    closedir(proc);
    return found;
}

std::string command_line(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // The kernel separates arguments with NUL bytes, which would otherwise remain inside the
    // string.
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

pid_t renderer_below(pid_t program) {
    const auto processes = process_table();
    std::vector<pid_t> tree{program};
    // Goes by index because push_back() may move the vector's storage. Children are appended
    // behind their parents, so the search runs level by level and returns the first match.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const ProcessEntry &process : processes) {
            if (process.parent == tree[i]) {
                if (command_line(process.pid).find("--type=renderer") != std::string::npos) {
                    return process.pid;
                }
                tree.push_back(process.pid);
            }
        }
    }
    return 0;
}

} // namespace orlo::bench
