/*
 * Starts a child process on Windows with its output captured in pipes, and lets its owner poll,
 * end and await it. spawn_process obtains the shared job, makes the pipes, limits what the child
 * inherits, creates it suspended, puts it in the job and only then lets it run. Its handles then
 * move into a Process and two PipeReaders, which close them when destroyed. Until that point they
 * sit in OwnedHandles, so an early return releases them.
 */
#include "platform/process.h"

#include "platform/os_error.h"
#include "platform/paths.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <windows.h>

namespace orlo::platform {
namespace {

Error error_from(DWORD code) { return make_error(os_error_text(static_cast<int>(code))); }
// Has to be called straight after the failing call, since later API calls may overwrite the
// thread's last error.
Error last_error() { return error_from(GetLastError()); }

// Sole owner of a kernel handle. Windows reports a missing handle as null or as
// INVALID_HANDLE_VALUE depending on the function, so neither is closed. A move leaves the source
// null, so one owner alone closes it.
class OwnedHandle {
  public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : m_handle(handle) {}
    OwnedHandle(OwnedHandle &&other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    OwnedHandle &operator=(OwnedHandle &&other) noexcept {
        // Without this test a self-move would close the handle and keep null.
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle &) = delete;
    OwnedHandle &operator=(const OwnedHandle &) = delete;
    ~OwnedHandle() { reset(); }

    HANDLE get() const { return m_handle; }
    // For API calls that write a handle. It does not close the present one, so use it only on an
    // empty object.
    HANDLE *out() { return &m_handle; }
    void reset() {
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) {
            CloseHandle(m_handle);
        }
        m_handle = nullptr;
    }

  private:
    HANDLE m_handle = nullptr;
};

// The job every MediaMTX joins. It is made once and never closed by us: when this process
// ends, for whatever reason, the system closes the last handle and the job ends its members.
// Records come and go without touching it, so discarding a record leaves the child running.
Result<HANDLE> application_job() {
    // Concurrent first spawns share one job. A failure is final: later calls get the stored code
    // without another try.
    static std::once_flag once;
    static HANDLE job = nullptr;
    // Stored because GetLastError is kept per thread and would tell later callers nothing.
    static DWORD failure = 0;
    std::call_once(once, [] {
        HANDLE made = CreateJobObjectW(nullptr, nullptr);
        if (made == nullptr) {
            failure = GetLastError();
            return;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)) {
            failure = GetLastError();
            CloseHandle(made);
            return;
        }
        // Published only once the kill-on-close limit is in place, so no child joins a job that
        // would not end it.
        job = made;
    });
    if (job == nullptr) {
        return error_from(failure);
    }
    // The handle is only lent: closing it would end every process in the job.
    return job;
}

// One argument as the C runtime's command-line parser will read it back: in quotes, with
// backslashes doubled only where they precede a quote.
void append_quoted(std::wstring &line, const std::wstring &argument) {
    line += L'"';
    // Backslashes are held back, because how many to write depends on the character after them.
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Doubles the run and adds one to escape the quote: a\"b is written as a\\\"b.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += c;
        backslashes = 0;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// A pipe whose write end the child may inherit; the read end stays ours alone.
Status make_output_pipe(OwnedHandle &read_end, OwnedHandle &write_end) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(read_end.out(), write_end.out(), &inheritable, 0)) {
        return last_error();
    }
    // CreatePipe gives both ends the same attributes, so inheritance is taken off the read end
    // afterwards.
    if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
        return last_error();
    }
    return {};
}

} // namespace

class PipeReader::Impl {
  public:
    explicit Impl(OwnedHandle handle) : m_handle(std::move(handle)) {}

    Result<std::size_t> read(char *buffer, std::size_t size) {
        // ReadFile takes a 32-bit length, so one request is capped at 256 MiB; a caller with a
        // larger buffer gets a shorter read.
        const DWORD wanted = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        for (;;) {
            DWORD got = 0;
            if (ReadFile(m_handle.get(), buffer, wanted, &got, nullptr)) {
                if (got == 0) {
                    continue; // a zero-length write, not the end
                }
                return static_cast<std::size_t>(got);
            }
            const DWORD error = GetLastError();
            // Comes once the last write end is closed and the buffered data has been read; it
            // becomes the 0 that marks the end of the stream.
            if (error == ERROR_BROKEN_PIPE) {
                return std::size_t{0};
            }
            return error_from(error);
        }
    }

  private:
    OwnedHandle m_handle;
};

PipeReader::PipeReader(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
PipeReader::PipeReader(PipeReader &&) noexcept = default;
PipeReader &PipeReader::operator=(PipeReader &&) noexcept = default;
PipeReader::~PipeReader() = default;

Result<std::size_t> PipeReader::read(char *buffer, std::size_t size) {
    return m_impl->read(buffer, size);
}

// exit_code leaves by_signal false on Windows, so there is no signal name to add.
std::string ProcessExit::signal_text() const { return std::to_string(code); }

// The exit code stays readable while m_process is open, so nothing is cached, and try_wait and
// wait can be repeated after the process has ended.
class Process::Impl {
  public:
    Impl(OwnedHandle process, OwnedHandle thread, DWORD id)
        : m_process(std::move(process)), m_thread(std::move(thread)), m_id(id) {}

    Result<std::optional<ProcessExit>> try_wait() {
        // A zero timeout only polls. The exit code alone could not tell, since a running process
        // reports 259, which a finished one may also return.
        switch (WaitForSingleObject(m_process.get(), 0)) {
        case WAIT_TIMEOUT:
            return std::optional<ProcessExit>();
        case WAIT_OBJECT_0: {
            auto code = exit_code();
            if (!code) {
                return std::move(code).take_error();
            }
            return std::optional<ProcessExit>(*code);
        }
        default:
            return last_error();
        }
    }

    Status terminate() {
        // Success means the end has begun; the process may linger briefly, so a caller that needs
        // it gone must still wait.
        if (TerminateProcess(m_process.get(), 1)) {
            return {};
        }
        const DWORD error = GetLastError();
        // Refused because it has already gone: that is what we wanted.
        if (WaitForSingleObject(m_process.get(), 0) == WAIT_OBJECT_0) {
            return {};
        }
        return error_from(error);
    }

    Result<ProcessExit> wait() {
        if (WaitForSingleObject(m_process.get(), INFINITE) != WAIT_OBJECT_0) {
            return last_error();
        }
        return exit_code();
    }

    std::uint64_t id() const { return m_id; }

  private:
    // Meaningful only after the process has ended; both callers check the handle first.
    Result<ProcessExit> exit_code() {
        DWORD code = 0;
        if (!GetExitCodeProcess(m_process.get(), &code)) {
            return last_error();
        }
        return ProcessExit{false, static_cast<std::uint32_t>(code)};
    }

    OwnedHandle m_process;
    OwnedHandle m_thread;
    // The system does not give this id to another process while m_process is open.
    DWORD m_id;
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
    // Paths and the injected fault are checked before any pipe or process is made, so a refusal
    // leaves nothing to undo.
    for (const auto *path : {&program, &argument}) {
        if (Status usable = check_path(*path); !usable) {
            return std::move(usable).take_error();
        }
    }
    if (const int fault = injected_spawn_fault(program); fault != 0) {
        return make_error(os_error_text(fault));
    }
    auto job = application_job();
    if (!job) {
        return std::move(job).take_error();
    }

    OwnedHandle out_read;
    OwnedHandle out_write;
    OwnedHandle err_read;
    OwnedHandle err_write;
    if (auto made = make_output_pipe(out_read, out_write); !made) {
        return std::move(made).take_error();
    }
    if (auto made = make_output_pipe(err_read, err_write); !made) {
        return std::move(made).take_error();
    }

    // Our standard input goes to the child as it is; the handle list needs an inheritable
    // handle, so pass a duplicate. A process without one passes none.
    OwnedHandle input;
    const HANDLE own_input = GetStdHandle(STD_INPUT_HANDLE);
    if (own_input != nullptr && own_input != INVALID_HANDLE_VALUE) {
        if (!DuplicateHandle(GetCurrentProcess(), own_input, GetCurrentProcess(), input.out(), 0,
                             TRUE, DUPLICATE_SAME_ACCESS)) {
            // Failing to duplicate standard input is not fatal; the child then starts without one.
            input.reset();
        }
    }

    // Only these handles reach the child, whatever else of ours happens to be inheritable.
    std::vector<HANDLE> inherited{out_write.get(), err_write.get()};
    if (input.get() != nullptr) {
        inherited.push_back(input.get());
    }
    SIZE_T list_size = 0;
    // This call is expected to fail; it only reports the size needed.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_storage(list_size);
    auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
        return last_error();
    }
    // Declared after list_storage and thus destroyed before it, while the list's memory still
    // exists, and only after the list was initialised.
    struct ListCleanup {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListCleanup() { DeleteProcThreadAttributeList(list); }
    } cleanup{attributes};
    // The list keeps a pointer to the array, not a copy, so inherited must stay alive and
    // unchanged until the process is created.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
        return last_error();
    }

    STARTUPINFOEXW startup{};
    // The size of the extended structure, together with EXTENDED_STARTUPINFO_PRESENT, tells the
    // system to read lpAttributeList.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = attributes;

    const std::wstring program_text = program.wstring();
    // Not const, because CreateProcessW may write into the command line it is given.
    std::wstring command_line;
    append_quoted(command_line, program_text);
    command_line += L' ';
    append_quoted(command_line, argument.wstring());

    PROCESS_INFORMATION created{};
    // Inheritance has to be on for the handle list to work; the list then narrows it. Giving the
    // program separately avoids a path search and any guess at where its name ends.
    if (!CreateProcessW(program_text.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &startup.StartupInfo, &created)) {
        return last_error();
    }
    OwnedHandle process(created.hProcess);
    OwnedHandle thread(created.hThread);
    // The child has its own copies now. If ours stayed open, the readers would never see the pipes
    // break and would block after the child's end.
    out_write.reset();
    err_write.reset();
    input.reset();

    // Into the job before it runs a single instruction, so that nothing it starts escapes.
    if (!AssignProcessToJobObject(*job, process.get()) || ResumeThread(thread.get()) == DWORD(-1)) {
        // Saved before the cleanup calls can replace it. The child may still be suspended and
        // outside the job, so nothing else would end it.
        const DWORD error = GetLastError();
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        return error_from(error);
    }

    return SpawnedProcess{Process(std::make_unique<Process::Impl>(
                              std::move(process), std::move(thread), created.dwProcessId)),
                          PipeReader(std::make_unique<PipeReader::Impl>(std::move(out_read))),
                          PipeReader(std::make_unique<PipeReader::Impl>(std::move(err_read)))};
}

} // namespace orlo::platform
