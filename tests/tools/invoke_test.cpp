// orlo-invoke as a black box: JSON lines in through a file, JSON lines out, exit code.

#include "platform/autostart.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace orlo {
namespace {

using nlohmann::json;

// What one run of the program left behind: its exit code and its output, one JSON value a line.
struct Run {
    int exit_code = -1;
    std::vector<json> lines;
};

// On POSIX, std::system returns a wait status, not the exit code, so the code has to be taken out
// of it. A shell ended by a signal has none and gives -1, which no expected code matches.
int exit_code_of(int status) {
#ifdef _WIN32
    return status;
#else
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// Feeds `input` to orlo-invoke on standard input and parses every output line. `options` go
// on its command line after --resources.
Run run_invoke(const std::string &input, const std::string &options = "") {
    // Lives until the return, so the output must be read and parsed before then; the files go with
    // it.
    test::TempDir dir;
    const auto in_path = dir.path() / "in.jsonl";
    const auto out_path = dir.path() / "out.jsonl";
    // The temporary stream closes at the end of this statement, so the input is complete before
    // the program starts.
    std::ofstream(in_path, std::ios::binary) << input;
    // Made absolute for Windows, where a path from the build machine may lack its drive.
    const std::string program = std::filesystem::absolute(ORLO_INVOKE_PROGRAM).string();
    // The paths are quoted because they may hold spaces. `options` goes in as it is, so a caller
    // quotes its own paths. The resources directory named here is never created.
    std::string command = "\"" + program + "\" --resources \"" +
                          (dir.path() / "no-resources").string() + "\" " + options + " < \"" +
                          in_path.string() + "\" > \"" + out_path.string() + "\"";
#ifdef _WIN32
    // cmd.exe drops the first and the last quote of a line holding more than two; an extra
    // pair around the whole line keeps ours.
    command = "\"" + command + "\"";
#endif
    Run run;
    run.exit_code = exit_code_of(std::system(command.c_str()));
    std::ifstream out(out_path, std::ios::binary);
    for (std::string line; std::getline(out, line);) {
        // A line that is not JSON makes parse throw, which fails the calling test.
        run.lines.push_back(json::parse(line));
    }
    return run;
}

TEST(InvokeTool, TheStartWithTheComputerNamesTheProgramGiven) {
    test::TempDir temp;
    test::ScopedEnv env;
    // The program started by std::system inherits this variable, so where the entry lives under
    // XDG_CONFIG_HOME, both it and this test use the temporary directory.
    env.set("XDG_CONFIG_HOME", (temp.path() / "config").string());
    // Kept for the end of the test, because where that variable has no effect the entry belongs to
    // the user running the tests.
    const auto saved = *platform::read_autostart_entry();
    const auto program = temp.path() / "installed" / "orlo-media-server";

    const auto run = run_invoke(R"({"invoke":"set_start_on_login","args":{"enabled":true}}
{"invoke":"start_on_login"}
)",
                                "--program \"" + program.string() + "\"");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.lines,
              (std::vector<json>{json::parse(R"({"ok":null})"), json::parse(R"({"ok":true})")}));
    // Read by this process after the other has ended, so the entry was really stored. It must name
    // the --program path, though no such file exists, and not orlo-invoke itself.
    EXPECT_EQ(*platform::read_autostart_entry(), program);

    // Puts back the entry found at the start, or removes the new one if there was none.
    EXPECT_TRUE(saved ? platform::write_autostart_entry(*saved).ok()
                      : platform::remove_autostart_entry().ok());
}

// The six commands give seven lines: five answers and two events, each event ahead of the answer
// to the call that caused it. The wait adds none, since its event has come. Its payload leaves out
// `seq`, and the event that carries one still matches.
TEST(InvokeTool, EachRunNumbersItsLogFromOneAndStartsWithoutAClearMark) {
    // The second run is the application started again: a mark of the first must not carry over.
    const std::string input = R"({"invoke":"log_cleared_through"}
{"invoke":"keep_log_line","args":{"message":"first","kind":"notice"}}
{"invoke":"keep_log_line","args":{"message":"second","kind":"error"}}
{"wait":5000,"until":{"event":"mediamtx-log","payload":{"message":"second","kind":"error"}}}
{"invoke":"clear_log","args":{"through":2}}
{"invoke":"log_cleared_through"}
)";
    for (int run_number = 0; run_number < 2; ++run_number) {
        const auto run = run_invoke(input);
        EXPECT_EQ(run.exit_code, 0);
        const std::vector<json> expected = {
            json::parse(R"({"ok":0})"),
            json::parse(
                R"({"event":"mediamtx-log","payload":{"message":"first","kind":"notice","seq":1}})"),
            json::parse(R"({"ok":null})"),
            json::parse(
                R"({"event":"mediamtx-log","payload":{"message":"second","kind":"error","seq":2}})"),
            json::parse(R"({"ok":null})"),
            json::parse(R"({"ok":2})"),
            json::parse(R"({"ok":2})"),
        };
        EXPECT_EQ(run.lines, expected) << "run " << run_number;
    }
}

TEST(InvokeTool, AnswersEachInvokeInOrder) {
    const auto run = run_invoke(R"({"invoke":"server_status"}
{"invoke":"set_minimize_to_tray","args":{"enabled":"true"}}

{"wait":1}
{"wait":1,"until":{"event":"mediamtx-state"}}
{"invoke":"set_minimize_to_tray","args":{"enabled":true}}
{"invoke":"server_status","args":null}
{"invoke":"no_such_command","args":{}}
)");
    // A command that answers with an error does not end the program or change its exit code.
    EXPECT_EQ(run.exit_code, 0);
    // Eight input lines give six answers: the blank line and the wait without `until` print
    // nothing, while the wait whose event never comes reports that it timed out. The doubled
    // braces make an object with the one key "error".
    const std::vector<json> expected = {
        json::parse(R"({"ok":{"running":false,"settings":null,"restarting":false}})"),
        {{"error", "invalid args `enabled` for command `set_minimize_to_tray`: invalid type: "
                   "string \"true\", expected a boolean"}},
        json::parse(R"({"timed_out":{"event":"mediamtx-state"}})"),
        json::parse(R"({"ok":null})"),
        json::parse(R"({"ok":{"running":false,"settings":null,"restarting":false}})"),
        {{"error", "command no_such_command not found"}},
    };
    EXPECT_EQ(run.lines, expected);
}

// --save-path stands for the user's choice in the save dialog; without it the user cancels.
TEST(InvokeTool, SaveLogWritesToTheSavePathOrIsCancelled) {
    test::TempDir dir;
    const auto path = dir.path() / "log.txt";
    // In the raw string, \n stays a JSON escape of two characters, so the command remains on one
    // line; the real line end is added after it.
    const std::string input = R"({"invoke":"save_log","args":{"text":"line one\nline two\n"}})"
                              "\n";
    const auto saved = run_invoke(input, "--save-path \"" + path.string() + "\"");
    EXPECT_EQ(saved.exit_code, 0);
    const std::vector<json> answer = {json{{"ok", path.string()}}};
    EXPECT_EQ(saved.lines, answer);
    // Opened as binary so that a line end changed on writing would show in the comparison.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "line one\nline two\n");

    // The same input without the option: a cancelled dialog is answered with null, not with an
    // error.
    const auto cancelled = run_invoke(input);
    const std::vector<json> none = {json::parse(R"({"ok":null})")};
    EXPECT_EQ(cancelled.lines, none);
}

TEST(InvokeTool, AMalformedLineEndsTheProgramWithCodeTwo) {
    // Besides text that is no JSON object, these cover unknown keys, values of the wrong type, an
    // `until` without its `wait`, and an `until` that names no event.
    for (const std::string bad :
         {"not json", "[1,2]", R"({"invoke":"server_status","x":1})", R"({"wait":"soon"})",
          R"({"invoke":7})", R"({"until":{"event":"mediamtx-state"}})",
          R"({"wait":1,"until":"mediamtx-state"})", R"({"wait":1,"until":{"event":true}})",
          R"({"wait":1,"until":{"payload":true}})",
          R"({"wait":1,"until":{"event":"mediamtx-state","x":1}})",
          R"({"wait":1,"until":{"event":"mediamtx-state"},"x":1})"}) {
        SCOPED_TRACE(bad);
        // The bad line stands between two good ones. Two output lines then show that the first was
        // answered and that nothing after the bad one was run.
        const auto run = run_invoke("{\"invoke\":\"server_status\"}\n" + bad +
                                    "\n{\"invoke\":\"server_status\"}\n");
        EXPECT_EQ(run.exit_code, 2);
        // Stops the test here if the count is wrong, as the next lines index into the list.
        ASSERT_EQ(run.lines.size(), 2U);
        EXPECT_TRUE(run.lines[0].contains("ok"));
        EXPECT_TRUE(run.lines[1].contains("fatal"));
    }
}

} // namespace
} // namespace orlo
