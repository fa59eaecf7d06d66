#pragma once

#include "common/result.h"
#include "platform/path_fault.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orlo::platform {

// Errors carry the OS error text alone; callers put their own message in front.

// The read end of a pipe from a child process. Owned by one reader; closed when destroyed.
class PipeReader {
  public:
    class Impl;
    explicit PipeReader(std::unique_ptr<Impl> impl);
    PipeReader(PipeReader &&) noexcept;
    PipeReader &operator=(PipeReader &&) noexcept;
    ~PipeReader();

    // Blocks until at least one byte is there; 0 means the writer has gone (end of stream).
    // A failed read gives the OS error text and leaves the pipe usable for another try.
    Result<std::size_t> read(char *buffer, std::size_t size);

  private:
    std::unique_ptr<Impl> m_impl;
};

// How a child ended: its exit code, or (POSIX only) the signal that ended it.
struct ProcessExit {
    bool by_signal = false;
    std::uint32_t code = 0; // exit code, or the signal number when by_signal

    // "exit code: N" is the caller's business; this gives "N (SIGNAME)" for a signal.
    std::string signal_text() const;
};

// A running child process. Destroying it closes its handles and never ends the process; on
// POSIX a child still running then is reaped in the background once it ends.
// Not thread-safe: one owner at a time (the supervisor keeps it behind a lock).
class Process {
  public:
    class Impl;
    explicit Process(std::unique_ptr<Impl> impl);
    Process(Process &&) noexcept;
    Process &operator=(Process &&) noexcept;
    ~Process();

    // Asks without waiting: nothing while it runs, how it ended once it has.
    Result<std::optional<ProcessExit>> try_wait();

    // Ends the process at once (exit code 1 on Windows, SIGKILL on POSIX). A process that has
    // already ended counts as success.
    Status terminate();

    // Waits without a time limit until the process has ended.
    Result<ProcessExit> wait();

    std::uint64_t id() const;

  private:
    std::unique_ptr<Impl> m_impl;
};

struct SpawnedProcess {
    Process process;
    PipeReader stdout_pipe;
    PipeReader stderr_pipe;
};

// Starts `program` with exactly one argument. Standard output and standard error go to two
// new pipes whose read ends are returned; standard input, the working directory and the
// environment are the caller's own; no other descriptor or handle of the caller is passed on
// and no console window is made. The child cannot outlive this process: on Windows it is
// placed in a kill-on-close job held for the process's life, on Linux it gets the parent-death
// signal, which fires when the *calling thread* ends, so call this only from a thread that
// lives as long as the application. Fails with the OS error text, also when the program
// could not be executed.
Result<SpawnedProcess> spawn_process(const std::filesystem::path &program,
                                     const std::filesystem::path &argument);

// A fault asked before each spawn_process with the program it was given (path_fault.h): the
// fuzz targets start no program at all.
struct SpawnOperation;
inline void set_spawn_fault(PathFault fault) {
    detail::FaultSlot<SpawnOperation>::instance().set(std::move(fault));
}
inline int injected_spawn_fault(const std::filesystem::path &program) {
    return detail::FaultSlot<SpawnOperation>::instance().ask(program);
}

} // namespace orlo::platform
