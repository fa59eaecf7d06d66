#include "platform/process.h"

#include "platform/os_error.h"
#include "platform/paths.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace orlo::platform {
namespace {

Error last_error() { return make_error(last_os_error_text()); }

void close_quietly(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A close-on-exec pipe whose ends are both above 2, so that putting the child's ends in
// place as 1 and 2 never overwrites another end we still need.
Status make_pipe(std::array<int, 2> &ends) {
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return last_error();
    }
    for (int &end : ends) {
        if (end <= 2) {
            const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
            if (moved < 0) {
                const int error = errno;
                close_quietly(ends[0]);
                close_quietly(ends[1]);
                return make_error(os_error_text(error));
            }
            ::close(end);
            end = moved;
        }
    }
    return {};
}

struct Pipes {
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    std::array<int, 2> exec_status{-1, -1};
    ~Pipes() {
        for (auto *pair : {&out, &err, &exec_status}) {
            close_quietly((*pair)[0]);
            close_quietly((*pair)[1]);
        }
    }
};

ProcessExit decode_status(int status) {
    ProcessExit exit;
    if (WIFSIGNALED(status)) {
        exit.by_signal = true;
        exit.code = static_cast<std::uint32_t>(WTERMSIG(status));
    } else {
        exit.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    }
    return exit;
}

// Reports errno on the status pipe, which exec closes on success, and ends the child.
[[noreturn]] void fail_in_child(int status_fd) {
    const int error = errno;
    ssize_t ignored = ::write(status_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void run_child(int out_fd, int err_fd, int status_fd, pid_t parent,
                            const char *program, char *const argv[], int highest_fd) {

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // MediaMTX must not outlive us. The signal is tied to the forking thread, and our parent
    // may already have died between fork and here, in which case nobody will ever send it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail_in_child(status_fd);
    }
    if (::getppid() != parent) {
        ::_exit(127);
    }

    if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) {
        fail_in_child(status_fd);
    }
    // Anything else the application has open, made by code that forgot close-on-exec, stays
    // behind at exec. Standard input passes through untouched.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd <= highest_fd; ++fd) {
            if (fd != status_fd) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
    }
    ::execv(program, argv);
    fail_in_child(status_fd);
}

} // namespace

class PipeReader::Impl {
  public:
    explicit Impl(int fd) : m_fd(fd) {}
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;
    ~Impl() { close_quietly(m_fd); }

    Result<std::size_t> read(char *buffer, std::size_t size) {
        for (;;) {
            const ssize_t got = ::read(m_fd, buffer, size);
            if (got >= 0) {
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) {
                return last_error();
            }
        }
    }

  private:
    int m_fd;
};

PipeReader::PipeReader(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
PipeReader::PipeReader(PipeReader &&) noexcept = default;
PipeReader &PipeReader::operator=(PipeReader &&) noexcept = default;
PipeReader::~PipeReader() = default;

Result<std::size_t> PipeReader::read(char *buffer, std::size_t size) {
    return m_impl->read(buffer, size);
}

std::string ProcessExit::signal_text() const {
    std::string text = std::to_string(code);
    const char *abbreviation = ::sigabbrev_np(static_cast<int>(code));
    if (abbreviation != nullptr) {
        text += std::string(" (SIG") + abbreviation + ")";
    }
    return text;
}

class Process::Impl {
  public:
    explicit Impl(pid_t pid) : m_pid(pid) {}
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    // A child given up while it runs is reaped when it ends, by a thread that only waits
    // for it; without that it would stay a zombie until the panel exits.
    ~Impl() {
        if (auto ended = try_wait(); !ended || ended->has_value()) {
            return;
        }
        std::thread([pid = m_pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }

    Result<std::optional<ProcessExit>> try_wait() {
        if (m_exit) {
            return m_exit;
        }
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == 0) {
                return std::optional<ProcessExit>();
            }
            if (done == m_pid) {
                m_exit = decode_status(status);
                return m_exit;
            }
            if (errno != EINTR) {
                return last_error();
            }
        }
    }

    Status terminate() {
        if (m_exit) {
            return {};
        }
        // A child that has ended but is not yet reaped still takes the signal without error.
        if (::kill(m_pid, SIGKILL) != 0 && errno != ESRCH) {
            return last_error();
        }
        return {};
    }

    Result<ProcessExit> wait() {
        if (m_exit) {
            return *m_exit;
        }
        int status = 0;
        while (::waitpid(m_pid, &status, 0) != m_pid) {
            if (errno != EINTR) {
                return last_error();
            }
        }
        m_exit = decode_status(status);
        return *m_exit;
    }

    std::uint64_t id() const { return static_cast<std::uint64_t>(m_pid); }

  private:
    pid_t m_pid;
    std::optional<ProcessExit> m_exit;
};

Process::Process(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Process::Process(Process &&) noexcept = default;
Process &Process::operator=(Process &&) noexcept = default;
Process::~Process() = default;

Result<std::optional<ProcessExit>> Process::try_wait() { return m_impl->try_wait(); }
Status Process::terminate() { return m_impl->terminate(); }
Result<ProcessExit> Process::wait() { return m_impl->wait(); }
std::uint64_t Process::id() const { return m_impl->id(); }

Result<SpawnedProcess> spawn_process(const std::filesystem::path &program,
                                     const std::filesystem::path &argument) {
    for (const auto *path : {&program, &argument}) {
        if (Status usable = check_path(*path); !usable) {
            return std::move(usable).take_error();
        }
    }
    if (const int fault = injected_spawn_fault(program); fault != 0) {
        return make_error(os_error_text(fault));
    }
    Pipes pipes;
    for (auto *pair : {&pipes.out, &pipes.err, &pipes.exec_status}) {
        if (auto made = make_pipe(*pair); !made) {
            return std::move(made).take_error();
        }
    }

    // Everything the child needs is prepared here: after fork only async-signal-safe calls.
    std::string program_text = program.string();
    std::string argument_text = argument.string();
    std::array<char *, 3> argv{program_text.data(), argument_text.data(), nullptr};
    rlimit limit{};
    int highest_fd = 1023;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        highest_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1U << 20)) - 1;
    }
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        return last_error();
    }
    if (pid == 0) {
        run_child(pipes.out[1], pipes.err[1], pipes.exec_status[1], parent, program_text.c_str(),
                  argv.data(), highest_fd);
    }

    close_quietly(pipes.out[1]);
    close_quietly(pipes.err[1]);
    close_quietly(pipes.exec_status[1]);

    int child_errno = 0;
    ssize_t got = 0;
    do {
        got = ::read(pipes.exec_status[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return make_error(os_error_text(child_errno));
    }

    SpawnedProcess spawned{Process(std::make_unique<Process::Impl>(pid)),
                           PipeReader(std::make_unique<PipeReader::Impl>(pipes.out[0])),
                           PipeReader(std::make_unique<PipeReader::Impl>(pipes.err[0]))};
    pipes.out[0] = -1;
    pipes.err[0] = -1;
    return spawned;
}

} // namespace orlo::platform
