// The desktop application against a bare web engine program that shows the same page, in the
// same run: the whole process tree's memory once the page is up and idle (sum of PSS over the
// program and its web engine processes), and the time from launch until the page is ready
// (the panel: its first server_status answer; the bare program: its page's load finished).
//
// Run under a display, for example: xvfb-run -a build/release/bench/shell_footprint_bench [rounds]
// (under Xvfb without a session bus, also DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent, or
// the tray icon waits on the bus being started).
// Each round launches both programs in turn, each with fresh data, runtime and cache folders.

#include "shell/application.h"
#include "shell/bridge.h"

#include <QApplication>
#include <QWebEngineView>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void say_ready() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

int run_bare(int argc, char **argv) {
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(800, 600);
    bool told = false;
    QObject::connect(&view, &QWebEngineView::loadFinished, &view, [&](bool) {
        if (!told) {
            told = true;
            say_ready();
        }
    });
    view.load(QUrl(QStringLiteral("qrc:/ui/index.html")));
    view.show();
    return QApplication::exec();
}

int run_panel(int argc, char **argv) {
    bool told = false;
    (void)argc;
    return orlo::shell::run_application(argv[0], {}, [&told](orlo::shell::Bridge &bridge) {
        QObject::connect(&bridge, &orlo::shell::Bridge::commandAnswered, &bridge,
                         [&told](const QString &command, bool) {
                             if (!told && command == QLatin1String("server_status")) {
                                 told = true;
                                 say_ready();
                             }
                         });
    });
}

// Every process below `root`, found through the parent ids in /proc.
std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent_of;
    if (DIR *proc = opendir("/proc")) {
        while (dirent *entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) {
                continue;
            }
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            const auto close = text.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream rest(text.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            parent_of[pid] = parent;
        }
        closedir(proc);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto &[pid, parent] : parent_of) {
            if (parent == tree[i]) {
                tree.push_back(pid);
            }
        }
    }
    return tree;
}

double pss_megabytes(pid_t root) {
    long kilobytes = 0;
    for (const pid_t pid : process_tree(root)) {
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

struct Launch {
    double ready_ms = 0;
    double pss_mb = 0;
};

Launch launch(const char *self, const char *mode, const std::filesystem::path &home) {
    std::filesystem::remove_all(home);
    for (const char *sub : {"data", "cache", "runtime"}) {
        std::filesystem::create_directories(home / sub);
    }
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    int out[2];
    if (pipe(out) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const auto started = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
        if (geteuid() == 0) {
            setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        }
        execl(self, self, "--child", mode, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    Launch result;
    std::string seen;
    char buffer[256];
    while (seen.find("ready\n") == std::string::npos) {
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
            std::fprintf(stderr, "%s ended before it was ready\n", mode);
            std::exit(1);
        }
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    result.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // Idle with the page up: let start-up work and caches settle before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    result.pss_mb = pss_megabytes(child);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    close(out[0]);
    return result;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") {
        int child_argc = 1;
        return std::string(argv[2]) == "panel" ? run_panel(child_argc, argv)
                                               : run_bare(child_argc, argv);
    }
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        std::fprintf(stderr, "needs a display; run it under xvfb-run -a\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto home =
        std::filesystem::temp_directory_path() / ("orlo-shell-bench-" + std::to_string(getpid()));
    std::map<std::string, std::vector<double>> ready;
    std::map<std::string, std::vector<double>> pss;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first keeps a slow phase of the machine from favouring one.
        const bool bare_first = round % 2 == 0;
        for (const char *mode : {bare_first ? "bare" : "panel", bare_first ? "panel" : "bare"}) {
            const Launch result = launch(argv[0], mode, home);
            ready[mode].push_back(result.ready_ms);
            pss[mode].push_back(result.pss_mb);
            std::printf("round %d %-5s ready %7.1f ms  tree PSS %7.1f MB\n", round + 1, mode,
                        result.ready_ms, result.pss_mb);
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(home);
    const double ready_ratio = median(ready["panel"]) / median(ready["bare"]);
    const double pss_ratio = median(pss["panel"]) / median(pss["bare"]);
    std::printf("\nmedians over %d rounds\n", rounds);
    std::printf("  launch to ready: panel %.1f ms, bare page %.1f ms, ratio %.2f (aim <= 1.2)\n",
                median(ready["panel"]), median(ready["bare"]), ready_ratio);
    std::printf("  tree PSS idle:   panel %.1f MB, bare page %.1f MB, ratio %.2f (aim <= 1.2)\n",
                median(pss["panel"]), median(pss["bare"]), pss_ratio);
    return 0;
}
