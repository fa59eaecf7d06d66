#pragma once

#include "common/result.h"

#include <optional>
#include <string>

namespace orlo {

// How a process ended, as the log shows it after "MediaMTX exited with status ".
struct ExitStatus {
    std::string text; // "exit code: 1", "exit code: 0xc0000005", "signal: 9 (SIGKILL)"
};

// "exit code: " and the code, in decimal while its top bit is clear, else as "0x" + hex.
std::string exit_code_text(unsigned int code);

// The record of a running MediaMTX process. Destroying it closes its handles; it never ends
// the process.
class ChildProcessRecord {
  public:
    virtual ~ChildProcessRecord() = default;

    // Asks without waiting: nothing while it runs, its status once it has ended.
    virtual Result<std::optional<ExitStatus>> try_wait() = 0;

    // Ends the process with exit code 1 (a kill on POSIX). A process that has already ended
    // counts as success.
    virtual Status terminate() = 0;

    // Waits without a time limit until the process has ended.
    virtual Status wait() = 0;
};

} // namespace orlo
