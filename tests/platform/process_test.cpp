/*
 * Starts a small helper program as a child and checks its output, exit state, termination and
 * inherited surroundings. The single argument given to spawn_probe selects what the helper does;
 * the result holds the process and one pipe for each output stream. Tests that want output read
 * the pipe to its end and then wait for the exit. Others poll, terminate or drop the process at a
 * chosen moment, and the last group checks starts that must fail and descriptors that must not be
 * inherited.
 */
#include "platform/process.h"

#include "support/nul_path.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orlo::platform {
namespace {

// The macro holds the helper's path. The environment variable of the same name used below is
// separate, since macros are not replaced inside string literals.
const std::filesystem::path probe = ORLO_PROCESS_PROBE;

// A read of 0 bytes marks the end of the pipe, which comes once no process holds its writing end,
// so this blocks while the child runs. A read error also ends the loop and returns what was
// gathered so far.
std::string read_all(PipeReader &pipe) {
    std::string text;
    char buffer[256];
    for (;;) {
        auto got = pipe.read(buffer, sizeof buffer);
        if (!got || *got == 0) {
            return text;
        }
        text.append(buffer, *got);
    }
}

SpawnedProcess spawn_probe(const std::string &action) {
    auto spawned = spawn_process(probe, action);
    if (!spawned) {
        ADD_FAILURE() << "spawn failed: " << spawned.error();
        // There is no process to return, and the ASSERT macros only work in functions returning
        // void, so the failure is recorded and the whole run stops.
        std::abort();
    }
    return std::move(spawned).value();
}

// Output lines without the line ends the C runtime may add.
std::string lines_of(std::string text) {
    std::erase(text, '\r');
    return text;
}

TEST(Process, PipesStdoutAndStderrSeparately) {
    auto child = spawn_probe("streams");
    // Reading one pipe to its end before the other works because the helper writes one short line
    // to each. A child that filled the stderr pipe meanwhile would block, and so would this read.
    EXPECT_EQ(lines_of(read_all(child.stdout_pipe)), "to stdout\n");
    EXPECT_EQ(lines_of(read_all(child.stderr_pipe)), "to stderr\n");
    auto ended = child.process.wait();
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_FALSE(ended->by_signal);
    EXPECT_EQ(ended->code, 0U);
}

TEST(Process, ReportsExitCodesWithoutWaitingAndByWaiting) {
    for (std::uint32_t code : {0U, 1U, 42U}) {
        auto child = spawn_probe("exit-" + std::to_string(code));
        std::optional<ProcessExit> seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // An ok but empty answer means the child is still running. The deadline turns a child that
        // never ends into a failure instead of a hang.
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            auto polled = child.process.try_wait();
            ASSERT_TRUE(polled.ok()) << polled.error();
            seen = *polled;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(seen.has_value()) << code;
        EXPECT_EQ(seen->code, code);
        // Asking again, and waiting, give the same answer once the process is gone.
        auto again = child.process.try_wait();
        ASSERT_TRUE(again.ok() && again->has_value());
        EXPECT_EQ((*again)->code, code);
        auto waited = child.process.wait();
        ASSERT_TRUE(waited.ok());
        EXPECT_EQ(waited->code, code);
    }
}

TEST(Process, TerminatesARunningChildAndToleratesAnEndedOne) {
    auto child = spawn_probe("hang");
    auto running = child.process.try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());

    ASSERT_TRUE(child.process.terminate().ok());
    auto ended = child.process.wait();
    ASSERT_TRUE(ended.ok()) << ended.error();
#ifdef _WIN32
    EXPECT_EQ(ended->code, 1U);
#else
    // A killed child has no exit code of its own on POSIX, so the signal is checked; on Windows
    // the termination shows as exit code 1.
    EXPECT_TRUE(ended->by_signal);
    EXPECT_EQ(ended->signal_text(), "9 (SIGKILL)");
#endif
    EXPECT_EQ(read_all(child.stdout_pipe), "");
    // The child has already been waited for; ending it once more still counts as success.
    EXPECT_TRUE(child.process.terminate().ok());
}

// Waits, without reaping it, until the child has ended: on POSIX it is then a zombie.
bool ended_unreaped(std::uint64_t pid) {
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    const bool ended = WaitForSingleObject(process, 10'000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Opened anew in each round, to read the state as it is now.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        // pid (name) state ...: the name may hold spaces, so read the state after its ')'.
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Searching from the end copes with a name that itself contains ") ". In "123 (a) b) Z 1"
        // the last match is at index 9, so the state letter is at 11.
        const auto name_end = text.rfind(") ");
        if (name_end != std::string::npos && name_end + 2 < text.size() &&
            text[name_end + 2] == 'Z') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
#endif
}

TEST(Process, TerminatingAnExitedButUnreapedChildSucceeds) {
    auto child = spawn_probe("exit-3");
    ASSERT_TRUE(ended_unreaped(child.process.id()));
    EXPECT_TRUE(child.process.terminate().ok());
    auto ended = child.process.wait();
    ASSERT_TRUE(ended.ok());
    // The child's own code must survive the late terminate call and not be replaced by a kill.
    EXPECT_EQ(ended->code, 3U);
}

#ifndef _WIN32
TEST(Process, AChildGivenUpWhileRunningIsReapedWhenItEnds) {
    auto child = spawn_probe("hang");
    // Read before the move below, after which the child can only be reached by its number.
    const std::uint64_t pid = child.process.id();
    { Process discarded = std::move(child.process); }
    // Success shows that dropping the Process did not already reap the child.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Signal 0 sends nothing and only asks whether the process exists. A zombie still does, so the
    // loop ends early only once the child has been reaped.
    while (::kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Killed, so a process still there is a zombie nobody waited for.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the killed child was never reaped";
}
#endif

TEST(Process, PassesOneArgumentVerbatim) {
    // The probe refuses any other argument count with exit code 64.
    for (const char *argument :
         {"exit-3 with spaces", "exit-4 \"quoted\" and \\\"", "exit-5\\", "exit-6 trailing\\\\ "}) {
        auto child = spawn_probe(argument);
        auto ended = child.process.wait();
        ASSERT_TRUE(ended.ok());
        // The helper converts the digits after "exit-" and stops at the first other character, so
        // "exit-3 with spaces" ends with 3. An argument split at its spaces would give 64 instead.
        EXPECT_EQ(ended->code, static_cast<std::uint32_t>(argument[5] - '0')) << argument;
    }
}

TEST(Process, InheritsWorkingDirectoryAndEnvironment) {
#ifdef _WIN32
    _putenv_s("ORLO_PROCESS_PROBE", "inherited value");
#else
    ::setenv("ORLO_PROCESS_PROBE", "inherited value", 1);
#endif
    auto child = spawn_probe("where");
    const std::string expected = std::filesystem::current_path().string() + "\ninherited value\n";
    EXPECT_EQ(lines_of(read_all(child.stdout_pipe)), expected);
    ASSERT_TRUE(child.process.wait().ok());
}

TEST(Process, FailsToStartAMissingOrNonExecutableProgram) {
    test::TempDir temp;
    auto missing = spawn_process(temp.path() / "no-such-program", "x");
    ASSERT_FALSE(missing.ok());
    // Code 2 means "file not found" on both POSIX and Windows. The refusal of the plain file
    // further down has no common number, so only its form is checked.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();

    const auto plain = temp.path() / "plain-file";
    std::ofstream(plain) << "not a program\n";
    auto refused = spawn_process(plain, "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("(os error "), std::string::npos) << refused.error();
}

// The system would read both texts up to the NUL and start the probe; an injected fault
// stands in for every start.
TEST(Process, StartsNothingForAPathWithANulOrUnderAnInjectedFault) {
    auto nul_program = spawn_process(path_from_utf8(test::text_with_nul(probe)), "exit-3");
    ASSERT_FALSE(nul_program.ok());
    EXPECT_EQ(nul_program.error(), test::invalid_argument_text());
    // The explicit length of 8 covers "exit-3", the NUL and the "x"; without it the string would
    // end at the NUL.
    auto nul_argument = spawn_process(probe, std::string("exit-3\0x", 8));
    ASSERT_FALSE(nul_argument.ok());
    EXPECT_EQ(nul_argument.error(), test::invalid_argument_text());

    set_spawn_fault([](const std::filesystem::path &) { return 13; });
    auto refused = spawn_process(probe, "exit-3");
    // Cleared before the assertions, since a failed ASSERT returns and would leave later spawns
    // failing.
    set_spawn_fault(nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), os_error_text(13));
}

#ifndef _WIN32
TEST(Process, PassesNoOtherDescriptorToTheChild) {
    // A descriptor someone opened without close-on-exec must still not reach the child.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    auto child = spawn_probe("descriptors");
    // Just the three standard streams: the stray descriptor or a leaked pipe end would add a line.
    EXPECT_EQ(read_all(child.stdout_pipe), "0\n1\n2\n");
    ASSERT_TRUE(child.process.wait().ok());
    ::close(stray);
}
#endif

} // namespace
} // namespace orlo::platform
