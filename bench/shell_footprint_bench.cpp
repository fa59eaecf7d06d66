// The desktop application's weight against a bare web engine program that shows the same page
// (bare_web_page), measured in the same run, round after round, with medians at the end.
//
// Each round, with fresh data, runtime and cache folders:
// - bare: launch to load finished; the tree's PSS once idle.
// - panel (the supervisor, as orlo-media-server runs it, and its window program), with the
//   MediaMTX stand-in recording: launch to the page's first server_status answer; the tree's
//   PSS once idle, window shown; then the window closed to the tray and left hidden 35 s (its
//   program ends after 30 s), the tree's PSS again and the CPU time of the panel over 60 s;
//   then Show, as from the tray, until the new page's first server_status answer; then the
//   page's renderer killed (kill -9) until the reloaded page's first server_status answer, and
//   the window program killed until a new one's window is mapped and viewable, and until its
//   page's first server_status answer.
// MediaMTX's own processes are left out of every panel figure.
//
// It needs a display with a system tray (the window hides into it), for example the scenario
// tests' desktop:
//   node tests/e2e/lib/with-desktop.js build/release/bench/shell_footprint_bench [rounds]
// (E2E_DISPLAY, which that runner sets, is taken as the display.)

#include "process_table.h"
#include "shell/application.h"
#include "shell/bridge.h"
#include "support/mediamtx_fixture.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void say(const std::string &line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "shell_footprint_bench: %s\n", why.c_str());
    std::exit(1);
}

// ---- the panel, run in a child as orlo-media-server runs it ----

// Reports on stdout: "tray yes|no" at start, "status" for each server_status answer, "started
// ok|failed" for a start_server answer. Takes orders on stdin: "tray-on", "start <settings>",
// "close" (the window's close button) and "show" (the tray's Show).
int run_panel(char *program) {
    return orlo::shell::run_application(
        program, {}, [](const orlo::shell::ApplicationProbe &probe) {
            say(QSystemTrayIcon::isSystemTrayAvailable() ? "tray yes" : "tray no");
            orlo::shell::Bridge &bridge = probe.bridge;
            QObject::connect(&bridge, &orlo::shell::Bridge::commandAnswered, &bridge,
                             [](const QString &command, bool ok) {
                                 if (command == QLatin1String("server_status")) {
                                     say("status");
                                 } else if (command == QLatin1String("start_server")) {
                                     say(ok ? "started ok" : "started failed");
                                 }
                             });
            auto *orders = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &bridge);
            auto pending = std::make_shared<std::string>();
            // Ids of the bench's own calls, far from the page's.
            auto next_id = std::make_shared<int>(0x40000000);
            QObject::connect(orders, &QSocketNotifier::activated, &bridge, [=, &bridge] {
                char chunk[4096];
                const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
                if (got <= 0) {
                    orders->setEnabled(false);
                    return;
                }
                pending->append(chunk, static_cast<std::size_t>(got));
                for (auto end = pending->find('\n'); end != std::string::npos;
                     end = pending->find('\n')) {
                    const std::string order = pending->substr(0, end);
                    pending->erase(0, end + 1);
                    if (order == "tray-on") {
                        bridge.invoke((*next_id)++, QStringLiteral("set_minimize_to_tray"),
                                      QStringLiteral(R"({"enabled":true})"));
                    } else if (order.rfind("start ", 0) == 0) {
                        bridge.invoke((*next_id)++, QStringLiteral("start_server"),
                                      QString::fromStdString(order.substr(6)));
                    } else if (order == "close") {
                        probe.close_window();
                    } else if (order == "show") {
                        probe.show_window();
                    }
                }
            });
        });
}

// ---- processes ----

using orlo::bench::command_line;
using orlo::bench::ProcessEntry;
using orlo::bench::renderer_below;

// `root` and every process below it, but for the MediaMTX stand-in and what runs below it.
std::vector<pid_t> panel_tree(pid_t root) {
    const auto processes = orlo::bench::process_table();
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const ProcessEntry &process : processes) {
            if (process.parent == tree[i] && process.name != "mediamtx") {
                tree.push_back(process.pid);
            }
        }
    }
    return tree;
}

bool has_child_named(pid_t parent, const std::string &prefix) {
    for (const ProcessEntry &process : orlo::bench::process_table()) {
        if (process.parent == parent && process.name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The first child of `parent` whose short name starts with `prefix` and that is not `other`,
// or 0.
pid_t child_named(pid_t parent, const std::string &prefix, pid_t other = 0) {
    for (const ProcessEntry &process : orlo::bench::process_table()) {
        if (process.parent == parent && process.pid != other &&
            process.name.rfind(prefix, 0) == 0) {
            return process.pid;
        }
    }
    return 0;
}

// Whether the window program `program` has a window titled as the product that the X server
// reports mapped and viewable (asked through xdotool, on the display this program was given).
bool window_viewable(pid_t program) {
    const std::string command = "xdotool search --onlyvisible --pid " + std::to_string(program) +
                                " --name '^orlo-media-server$' 2>/dev/null";
    FILE *found = popen(command.c_str(), "r");
    if (found == nullptr) {
        fail("could not run xdotool");
    }
    char line[64];
    const bool any = std::fgets(line, sizeof line, found) != nullptr;
    pclose(found);
    return any;
}

double pss_mebibytes(const std::vector<pid_t> &tree) {
    long kilobytes = 0;
    for (const pid_t pid : tree) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(rollup, line)) {
            if (line.rfind("Pss:", 0) == 0) {
                kilobytes += std::atol(line.c_str() + 4);
                break;
            }
        }
    }
    return static_cast<double>(kilobytes) / 1024.0;
}

unsigned long long cpu_ticks(const std::vector<pid_t> &tree) {
    unsigned long long ticks = 0;
    for (const ProcessEntry &process : orlo::bench::process_table()) {
        if (std::find(tree.begin(), tree.end(), process.pid) != tree.end()) {
            ticks += process.cpu_ticks;
        }
    }
    return ticks;
}

// A program started with fresh folders under `home`, its stdin and stdout piped to us.
class Child {
  public:
    Child(const fs::path &program, const std::vector<std::string> &args, const fs::path &home) {
        fs::remove_all(home);
        for (const char *sub : {"data", "config", "cache", "runtime", "tmp"}) {
            fs::create_directories(home / sub);
        }
        fs::permissions(home / "runtime", fs::perms::owner_all);
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            fail("pipe failed");
        }
        started = Clock::now();
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            for (const int fd : {in[0], in[1], out[0], out[1]}) {
                close(fd);
            }
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
            setenv("TMPDIR", (home / "tmp").c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            // The web engine's start-up report would bury the figures.
            setenv("QT_LOGGING_RULES", "qt.webenginecontext.debug=false", 1);
            // No session bus: the tray is the X one, and nothing waits on a bus to start.
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(),
                   1);
            if (geteuid() == 0) {
                setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
            }
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (const auto &arg : args) {
                argv.push_back(const_cast<char *>(arg.c_str()));
            }
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }

    ~Child() { end(); }

    void send(const std::string &line) {
        const std::string text = line + "\n";
        if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            fail("could not write to a child");
        }
    }

    // The next line that starts with `prefix`, or nothing by the deadline.
    std::optional<std::string> line_starting(const std::string &prefix,
                                             std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (auto end = m_buffer.find('\n'); end != std::string::npos;
                 end = m_buffer.find('\n')) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0) {
                    return line;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd ready{m_out, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = read(m_out, chunk, sizeof chunk);
            if (got <= 0) {
                return std::nullopt;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Forgets every line the child has written so far.
    void drain() {
        m_buffer.clear();
        pollfd ready{m_out, POLLIN, 0};
        char chunk[4096];
        while (poll(&ready, 1, 0) > 0 && read(m_out, chunk, sizeof chunk) > 0) {
        }
    }

    std::string expect(const std::string &prefix, std::chrono::milliseconds timeout,
                       const char *what) {
        auto line = line_starting(prefix, timeout);
        if (!line) {
            fail(std::string("no ") + what + " in time");
        }
        return *line;
    }

    void end() {
        if (pid <= 0) {
            return;
        }
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        close(m_in);
        close(m_out);
        pid = 0;
    }

    pid_t pid = 0;
    Clock::time_point started;

  private:
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

double ms_since(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

struct Figures {
    std::map<std::string, std::vector<double>> series;
    void add(const std::string &name, double value) { series[name].push_back(value); }
    double median(const std::string &name) const {
        std::vector<double> values = series.at(name);
        std::sort(values.begin(), values.end());
        const std::size_t middle = values.size() / 2;
        return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }
};

void bare_round(const fs::path &bare, const fs::path &home, Figures &figures) {
    Child child(bare, {}, home);
    child.expect("ready", 60s, "load finished from the bare program");
    const double ready = ms_since(child.started);
    // Idle with the page up: start-up work and caches settle before measuring.
    std::this_thread::sleep_for(3s);
    const double pss = pss_mebibytes(panel_tree(child.pid));
    figures.add("bare ready", ready);
    figures.add("bare pss", pss);
    std::printf("  bare   launch to ready %7.1f ms   tree PSS %6.1f MiB\n", ready, pss);
}

void panel_round(const orlo::test::MediaMtxResources &resources, const fs::path &home,
                 Figures &figures) {
    // The stand-in records as a publisher's recorder would, then runs until it is ended.
    const orlo::test::FakeScript script("record:1:65536;hang");
    Child child(resources.resources() / "orlo-media-server", {"--child", "panel"}, home);
    if (child.expect("tray ", 60s, "start of the panel") != "tray yes") {
        fail("the display has no system tray: run it on the scenario tests' desktop");
    }
    child.expect("status", 60s, "server_status answer at launch");
    const double ready = ms_since(child.started);

    child.send("tray-on");
    child.send("start " + nlohmann::json{{"settings", resources.settings()}}.dump());
    if (child.expect("started ", 30s, "start_server answer") != "started ok") {
        fail("MediaMTX did not start");
    }
    if (!has_child_named(child.pid, "mediamtx")) {
        fail("MediaMTX is not running after its start");
    }
    std::this_thread::sleep_for(3s);
    const double shown_pss = pss_mebibytes(panel_tree(child.pid));

    // Closed to the tray: the window program ends after 30 s hidden.
    child.send("close");
    std::this_thread::sleep_for(35s);
    if (has_child_named(child.pid, "orlo-media-serv")) {
        fail("the window program still runs 35 s after the window was hidden");
    }
    if (!has_child_named(child.pid, "mediamtx")) {
        fail("MediaMTX is not running");
    }
    const auto tree = panel_tree(child.pid);
    const double hidden_pss = pss_mebibytes(tree);
    const auto cpu_from = cpu_ticks(tree);
    const auto cpu_start = Clock::now();
    std::this_thread::sleep_for(60s);
    const double cpu_percent = 100.0 * static_cast<double>(cpu_ticks(tree) - cpu_from) /
                               static_cast<double>(sysconf(_SC_CLK_TCK)) /
                               std::chrono::duration<double>(Clock::now() - cpu_start).count();

    // Show, as from the tray, with no window program running.
    child.drain();
    const auto show_at = Clock::now();
    child.send("show");
    child.expect("status", 60s, "server_status answer after Show");
    const double show = ms_since(show_at);

    // Kills come last: a killed program has no time to write the page's storage, and the page
    // loaded again would set the supervisor's options from it. First the page's renderer dies:
    // the same window loads the page again.
    std::this_thread::sleep_for(2s);
    const pid_t program = child_named(child.pid, "orlo-media-serv");
    const pid_t renderer = program == 0 ? 0 : renderer_below(program);
    if (renderer == 0) {
        fail("no window program with a renderer runs");
    }
    child.drain();
    const auto renderer_killed = Clock::now();
    kill(renderer, SIGKILL);
    child.expect("status", 60s, "server_status answer after the renderer was killed");
    const double renderer_page = ms_since(renderer_killed);
    if (!has_child_named(child.pid, "mediamtx")) {
        fail("MediaMTX ended with the page's renderer");
    }
    std::this_thread::sleep_for(2s);

    // The window program dies while shown: the supervisor starts a new one, which maps its
    // window and loads the page.
    child.drain();
    const auto program_killed = Clock::now();
    kill(program, SIGKILL);
    std::optional<double> window_back;
    pid_t restarted = 0;
    while (!window_back && ms_since(program_killed) < 60000) {
        if (restarted == 0) {
            restarted = child_named(child.pid, "orlo-media-serv", program);
        }
        if (restarted != 0 && window_viewable(restarted)) {
            window_back = ms_since(program_killed);
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    if (!window_back) {
        fail("no window was shown again within 60 s of the window program's kill");
    }
    child.expect("status", 60s, "server_status answer after the window program was killed");
    const double program_page = ms_since(program_killed);
    if (!has_child_named(child.pid, "mediamtx")) {
        fail("MediaMTX ended with the window program");
    }

    child.end();

    figures.add("panel ready", ready);
    figures.add("panel shown pss", shown_pss);
    figures.add("panel hidden pss", hidden_pss);
    figures.add("panel hidden cpu", cpu_percent);
    figures.add("panel show", show);
    figures.add("renderer kill to page", renderer_page);
    figures.add("program kill to window", *window_back);
    figures.add("program kill to page", program_page);
    std::printf("  panel  launch to ready %7.1f ms   tree PSS %6.1f MiB shown, %5.1f MiB hidden   "
                "CPU hidden %.3f %%   show to ready %7.1f ms\n",
                ready, shown_pss, hidden_pss, cpu_percent, show);
    std::printf("         kill -9 of the renderer to the page ready %7.1f ms   of the window "
                "program to the window viewable %7.1f ms, to the page ready %7.1f ms\n",
                renderer_page, *window_back, program_page);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "panel") == 0) {
        return run_panel(argv[0]);
    }
    if (std::getenv("DISPLAY") == nullptr) {
        if (const char *display = std::getenv("E2E_DISPLAY")) {
            setenv("DISPLAY", display, 1);
        } else {
            fail("needs a display with a system tray: run it under "
                 "node tests/e2e/lib/with-desktop.js");
        }
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // The panel runs from a folder of its own, as installed: the stand-in as MediaMTX and the
    // template, and beside them this program as the supervisor and the window program.
    const orlo::test::MediaMtxResources resources;
    fs::copy_file(fs::canonical("/proc/self/exe"), resources.resources() / "orlo-media-server");
    fs::copy_file(ORLO_WINDOW_PROGRAM, resources.resources() / "orlo-media-server-window");
    const fs::path home = resources.root() / "home";
    Figures figures;
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d\n", round + 1);
        std::fflush(stdout);
        // Alternating which goes first keeps a slow phase of the machine from favouring one.
        if (round % 2 == 0) {
            bare_round(ORLO_BARE_WEB_PAGE, home, figures);
            panel_round(resources, home, figures);
        } else {
            panel_round(resources, home, figures);
            bare_round(ORLO_BARE_WEB_PAGE, home, figures);
        }
        std::fflush(stdout);
    }

    const auto m = [&](const char *name) { return figures.median(name); };
    std::printf("\nmedians over %d rounds (aims in brackets)\n", rounds);
    std::printf("  hidden, tree PSS:        %6.1f MiB [<= 30], %.3f x shown [<= 0.12]\n",
                m("panel hidden pss"), m("panel hidden pss") / m("panel shown pss"));
    std::printf("  hidden, CPU over 60 s:   %.3f %% of one core [<= 0.1]\n", m("panel hidden cpu"));
    std::printf("  Show to ready:           %7.1f ms, %.2f x the bare launch [<= 1.3]\n",
                m("panel show"), m("panel show") / m("bare ready"));
    std::printf("  shown, tree PSS:         %6.1f MiB against %.1f MiB bare, %.2f x [<= 1.1]\n",
                m("panel shown pss"), m("bare pss"), m("panel shown pss") / m("bare pss"));
    std::printf("  launch to ready:         %7.1f ms against %.1f ms bare, %.2f x [<= 1.2]\n",
                m("panel ready"), m("bare ready"), m("panel ready") / m("bare ready"));
    std::printf("  kill -9 of the window program to its window viewable again: %7.1f ms [<= 5000], "
                "to its page ready %7.1f ms\n",
                m("program kill to window"), m("program kill to page"));
    std::printf(
        "  kill -9 of the renderer to the page ready again:            %7.1f ms [<= 5000]\n",
        m("renderer kill to page"));
    return 0;
}
