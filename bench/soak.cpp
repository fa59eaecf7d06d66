// A day in the tray, in an hour: the supervisor runs as installed while the world does all of
// its things at once, and its memory, descriptors, threads and children are sampled throughout.
//
// The world, for the whole run:
// - the MediaMTX stand-in records a segment every 2 s into a folder whose limit keeps the
//   storage manager deleting, prints numbered log lines (about five a second, 1,000 every 30 s)
//   and answers the health members with a bitrate that swings;
// - every minute the window is shown as from the tray and closed to the tray 17 s later (its
//   program ends 30 s after that);
// - every 5 minutes MediaMTX is killed, and the time until a new one answers on its control API
//   is measured;
// - every 10 minutes the keys are rotated while MediaMTX runs, as the page does it: a stop, then
//   a start with new keys.
// Every 10 s the supervisor's PSS, RSS, descriptors, threads, children and zombies are sampled,
// with the number of window programs and, while the window is shown, its renderer's PSS.
//
// At the end: the kept log must hold the newest lines the stand-in printed, none lost; every
// restart must have answered within 3 s; the recordings folder must be within its limit with the
// newest segment in it; descriptors, threads and children must be what they were in the first
// sample after warm-up. The last line printed is a JSON object of the figures; the exit code is
// non-zero when a check failed.
//
// It needs a display with a system tray, for example the scenario tests' desktop:
//   node tests/e2e/lib/with-desktop.js build/release/bench/soak [--minutes N] [--warmup-minutes M]

#include "core/base64.h"
#include "process_table.h"
#include "shell/application.h"
#include "shell/bridge.h"
#include "shell/event_batcher.h"
#include "support/mediamtx_fixture.h"
#include "support/soak_lines.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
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
    std::fprintf(stderr, "soak: %s\n", why.c_str());
    std::exit(2);
}

// ---- options ----

struct Options {
    int minutes = 60;
    int warmup_minutes = 5;
};

Options read_options(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 == argc || (name != "--minutes" && name != "--warmup-minutes")) {
            fail("usage: soak [--minutes N] [--warmup-minutes M]");
        }
        const int value = std::atoi(argv[++i]);
        (name == "--minutes" ? options.minutes : options.warmup_minutes) = value;
    }
    if (options.minutes < 2 || options.warmup_minutes < 0 ||
        options.warmup_minutes >= options.minutes) {
        fail("needs at least 2 minutes, and a warm-up shorter than the run");
    }
    return options;
}

// ---- the panel, run in a child as orlo-media-server runs it ----

// Inside the supervisor: takes orders on stdin and makes the bench's calls through the bridge,
// the way the page makes them. Orders: "tray-on", "start <settings>", "rotate <settings>" (a
// stop, then a start, as the page's rotation), "stop", "show" (as the tray's Show), "close" (as
// the window's close button), "log <path>" (the kept log into a file: "dropped N", then one
// line as a page gets it per line). Reports on stdout: "tray yes|no" at start,
// "answer <order> ok|failed" for each call, "log written".
class PanelDriver {
  public:
    explicit PanelDriver(const orlo::shell::ApplicationProbe &probe) : m_probe(probe) {}

    void order(const std::string &line) {
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (verb == "tray-on") {
            m_tray_on = true;
            tray_on();
        } else if (verb == "start") {
            call("start", "start_server", rest);
        } else if (verb == "rotate") {
            m_start_after[call("rotate", "stop_server", "null")] = rest;
        } else if (verb == "stop") {
            call("stop", "stop_server", "null");
        } else if (verb == "show") {
            m_probe.show_window();
        } else if (verb == "close") {
            m_probe.close_window();
        } else if (verb == "heap") {
            // What the heap holds in use, apart from what it keeps free: a leak grows the first,
            // fragmentation only the second.
            const struct mallinfo2 heap = mallinfo2();
            say("heap " + std::to_string((heap.uordblks + heap.hblkhd) / 1024) + " " +
                std::to_string(heap.fordblks / 1024));
        } else if (verb == "log") {
            std::ofstream out(rest, std::ios::binary | std::ios::trunc);
            out << "dropped " << m_probe.messages.dropped_log_lines() << '\n';
            for (const std::string &kept : m_probe.messages.kept_log()) {
                out << kept << '\n';
            }
            out.close();
            say("log written");
        }
    }

    // Answers travel in the batches the page gets; only the bench's own are looked for.
    void batch(const QString &batch_json) {
        if (m_pending.empty()) {
            return;
        }
        const std::string text = batch_json.toStdString();
        std::vector<std::pair<int, bool>> answered;
        for (const auto &[id, what] : m_pending) {
            const std::string key = R"({"answer":)" + std::to_string(id) + R"(,"ok":)";
            if (const auto at = text.find(key); at != std::string::npos) {
                answered.emplace_back(id, text.compare(at + key.size(), 4, "true") == 0);
            }
        }
        for (const auto &[id, ok] : answered) {
            const std::string what = m_pending[id];
            m_pending.erase(id);
            const auto then = m_start_after.find(id);
            if (then != m_start_after.end()) {
                const std::string settings = then->second;
                m_start_after.erase(then);
                if (ok) {
                    call(what, "start_server", settings);
                    continue;
                }
            }
            say("answer " + what + (ok ? " ok" : " failed"));
        }
    }

    // The page sets the option from its own stored settings each time it loads; a user who
    // keeps the window in the tray has it on there, so it is set on again after the page's.
    void answered(const QString &command) {
        if (command != QLatin1String("set_minimize_to_tray")) {
            return;
        }
        if (m_own_tray_calls > 0) {
            --m_own_tray_calls;
        } else if (m_tray_on) {
            tray_on();
        }
    }

  private:
    void tray_on() {
        ++m_own_tray_calls;
        call("tray", "set_minimize_to_tray", R"({"enabled":true})");
    }

    int call(const std::string &what, const char *command, const std::string &args) {
        const int id = m_next_id++;
        m_pending[id] = what;
        m_probe.bridge.invoke(id, QString::fromLatin1(command), QString::fromStdString(args));
        return id;
    }

    orlo::shell::ApplicationProbe m_probe;
    int m_next_id = 0x40000000; // far from the page's ids
    std::map<int, std::string> m_pending;
    std::map<int, std::string> m_start_after; // a rotation's stop: its start's settings
    bool m_tray_on = false;
    int m_own_tray_calls = 0; // set_minimize_to_tray calls of ours not yet answered
};

int run_panel(char *program) {
    return orlo::shell::run_application(
        program, {}, [](const orlo::shell::ApplicationProbe &probe) {
            say(QSystemTrayIcon::isSystemTrayAvailable() ? "tray yes" : "tray no");
            auto driver = std::make_shared<PanelDriver>(probe);
            QObject::connect(&probe.bridge, &orlo::shell::Bridge::messagesArrived, &probe.bridge,
                             [driver](const QString &batch) { driver->batch(batch); });
            QObject::connect(&probe.bridge, &orlo::shell::Bridge::commandAnswered, &probe.bridge,
                             [driver](const QString &command) { driver->answered(command); });
            auto *orders = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &probe.bridge);
            auto pending = std::make_shared<std::string>();
            QObject::connect(orders, &QSocketNotifier::activated, orders, [=] {
                char chunk[4096];
                const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
                if (got <= 0) {
                    orders->setEnabled(false);
                    return;
                }
                pending->append(chunk, static_cast<std::size_t>(got));
                for (auto end = pending->find('\n'); end != std::string::npos;
                     end = pending->find('\n')) {
                    const std::string line = pending->substr(0, end);
                    pending->erase(0, end + 1);
                    driver->order(line);
                }
            });
        });
}

// ---- processes ----

using orlo::bench::command_line;
using orlo::bench::ProcessEntry;
using orlo::bench::renderer_below;

std::vector<ProcessEntry> children_of(pid_t parent) {
    std::vector<ProcessEntry> children;
    for (ProcessEntry &process : orlo::bench::process_table()) {
        if (process.parent == parent) {
            children.push_back(std::move(process));
        }
    }
    return children;
}

// The running (not zombie) MediaMTX below the supervisor, or 0.
pid_t mediamtx_of(pid_t supervisor) {
    for (const ProcessEntry &child : children_of(supervisor)) {
        if (child.name == "mediamtx" && child.state != 'Z') {
            return child.pid;
        }
    }
    return 0;
}

std::size_t entries_in(const std::string &dir) {
    std::size_t count = 0;
    if (DIR *listing = opendir(dir.c_str())) {
        while (dirent *entry = readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                ++count;
            }
        }
        closedir(listing);
    }
    return count;
}

fs::path executable_of(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
}

struct Memory {
    long pss_kib = 0;
    long rss_kib = 0;
    long private_kib = 0;
    // Anonymous memory (heap, stacks): what a leak grows, and unlike PSS untouched by how many
    // other processes on the machine map the same libraries.
    long anonymous_kib = 0;
};

Memory memory_of(pid_t pid) {
    Memory memory;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        const auto number = [&](std::size_t at) { return std::atol(line.c_str() + at); };
        if (line.rfind("Pss:", 0) == 0) {
            memory.pss_kib = number(4);
        } else if (line.rfind("Rss:", 0) == 0) {
            memory.rss_kib = number(4);
        } else if (line.rfind("Private_Clean:", 0) == 0) {
            memory.private_kib += number(14);
        } else if (line.rfind("Private_Dirty:", 0) == 0) {
            memory.private_kib += number(14);
        } else if (line.rfind("Anonymous:", 0) == 0) {
            memory.anonymous_kib = number(10);
        }
    }
    return memory;
}

// Whether something answers HTTP on 127.0.0.1:`port` within a short wait.
bool answers_http(std::uint16_t port) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ||
        errno == EINPROGRESS) {
        pollfd ready{sock, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (poll(&ready, 1, 500) == 1 &&
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            const std::string request =
                "GET /v3/paths/get/orloms HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (send(sock, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
                ready = {sock, POLLIN, 0};
                char head[8] = {};
                answered = poll(&ready, 1, 1000) == 1 && recv(sock, head, 7, 0) == 7 &&
                           std::string(head) == "HTTP/1.";
            }
        }
    }
    close(sock);
    return answered;
}

// ---- the panel's process, its stdin and stdout piped to us ----

class Panel {
  public:
    Panel(const fs::path &program, const fs::path &home) {
        fs::remove_all(home);
        for (const char *sub : {"data", "config", "cache", "runtime", "tmp"}) {
            fs::create_directories(home / sub);
        }
        fs::permissions(home / "runtime", fs::perms::owner_all);
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            fail("pipe failed");
        }
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
            setenv("TMPDIR", (home / "tmp").c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            setenv("QT_LOGGING_RULES", "qt.webenginecontext.debug=false", 1);
            // No session bus: the tray is the X one.
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(),
                   1);
            if (geteuid() == 0) {
                setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
            }
            execl(program.c_str(), program.c_str(), "--child", "panel", nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }

    Panel(const Panel &) = delete;
    Panel &operator=(const Panel &) = delete;
    ~Panel() { end(); }

    void send(const std::string &line) {
        const std::string text = line + "\n";
        if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            fail("could not write to the panel");
        }
    }

    // Reads what the panel wrote, waiting at most `wait`; whole lines go to `lines`.
    void pump(std::chrono::milliseconds wait) {
        pollfd ready{m_out, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::max<long>(0, wait.count()))) <= 0) {
            return;
        }
        char chunk[4096];
        const ssize_t got = read(m_out, chunk, sizeof chunk);
        if (got <= 0) {
            // The panel is gone: nothing more will come.
            m_gone = true;
            std::this_thread::sleep_for(wait);
            return;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(got));
        for (auto end = m_buffer.find('\n'); end != std::string::npos; end = m_buffer.find('\n')) {
            lines.push_back(m_buffer.substr(0, end));
            m_buffer.erase(0, end + 1);
        }
    }

    // Waits for a line starting with `prefix` and takes it out; earlier lines stay.
    std::optional<std::string> take(const std::string &prefix, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (auto it = lines.begin(); it != lines.end(); ++it) {
                if (it->rfind(prefix, 0) == 0) {
                    std::string line = *it;
                    lines.erase(it);
                    return line;
                }
            }
            if (Clock::now() >= deadline || m_gone) {
                return std::nullopt;
            }
            pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        }
    }

    // Asks it to end as the session's end would, and answers its exit status.
    int end() {
        if (pid <= 0) {
            return m_status;
        }
        kill(pid, SIGTERM);
        waitpid(pid, &m_status, 0);
        close(m_in);
        close(m_out);
        pid = 0;
        return m_status;
    }

    bool gone() const { return m_gone; }

    pid_t pid = 0;
    std::deque<std::string> lines;

  private:
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    bool m_gone = false;
    int m_status = 0;
};

// ---- the sampler ----

struct Sample {
    int second = 0;
    Memory memory;
    long heap_in_use_kib = 0; // the supervisor's malloc heap in use
    long heap_free_kib = 0;   // and what it keeps free
    std::size_t fds = 0;
    std::size_t threads = 0;
    std::size_t children = 0;
    std::vector<pid_t> zombies;
    std::size_t window_programs = 0;
    std::optional<Memory> renderer; // while the window is shown
};

Sample take_sample(int second, pid_t supervisor, const fs::path &window_program, bool shown) {
    Sample sample;
    sample.second = second;
    const std::string proc = "/proc/" + std::to_string(supervisor);
    sample.memory = memory_of(supervisor);
    sample.fds = entries_in(proc + "/fd");
    sample.threads = entries_in(proc + "/task");
    pid_t program = 0;
    for (const ProcessEntry &process : orlo::bench::process_table()) {
        if (process.parent == supervisor) {
            ++sample.children;
            if (process.state == 'Z') {
                sample.zombies.push_back(process.pid);
            }
        }
        if (process.state != 'Z' && executable_of(process.pid) == window_program) {
            ++sample.window_programs;
            if (process.parent == supervisor) {
                program = process.pid;
            }
        }
    }
    if (shown && program != 0) {
        if (const pid_t renderer = renderer_below(program)) {
            sample.renderer = memory_of(renderer);
        }
    }
    return sample;
}

void print_sample(const Sample &s) {
    std::printf("t %5d s  PSS %7ld KiB  RSS %7ld KiB  private %7ld KiB  anonymous %7ld KiB  "
                "fds %3zu  threads %3zu  children %zu  zombies %zu  window programs %zu  "
                "heap in use %ld KiB free %ld KiB",
                s.second, s.memory.pss_kib, s.memory.rss_kib, s.memory.private_kib,
                s.memory.anonymous_kib, s.fds, s.threads, s.children, s.zombies.size(),
                s.window_programs, s.heap_in_use_kib, s.heap_free_kib);
    if (s.renderer) {
        std::printf("  renderer PSS %7ld KiB private %7ld KiB", s.renderer->pss_kib,
                    s.renderer->private_kib);
    }
    std::printf("\n");
    std::fflush(stdout);
}

struct Point {
    double second;
    double value;
    int phase; // seconds into the minute
};

// Least-squares slope of the points' values against their time, per hour; 0 with too few
// points. With `by_phase`, each phase of the minute has an offset of its own and the slope is
// shared: the minute's rhythm moves the supervisor's PSS by several MiB (it shares its
// libraries with the window program while that runs), and one line through all points would
// read that rhythm as a trend wherever the run's ends cut it.
double slope_per_hour(const std::vector<Point> &points, bool by_phase) {
    std::map<int, std::pair<double, double>> sums; // phase: sum of seconds, sum of values
    std::map<int, double> counts;
    for (const Point &p : points) {
        const int group = by_phase ? p.phase : 0;
        sums[group].first += p.second;
        sums[group].second += p.value;
        counts[group] += 1;
    }
    double covariance = 0;
    double variance = 0;
    for (const Point &p : points) {
        const int group = by_phase ? p.phase : 0;
        const double mean_t = sums[group].first / counts[group];
        const double mean_v = sums[group].second / counts[group];
        covariance += (p.second - mean_t) * (p.value - mean_v);
        variance += (p.second - mean_t) * (p.second - mean_t);
    }
    return variance == 0 ? 0 : covariance / variance * 3600.0;
}

// ---- the stand-in's notes and the kept log ----

struct KeptLog {
    std::uint64_t dropped = 0;
    std::vector<std::string> messages; // oldest first
    bool read = false;
};

// The kept log as the panel wrote it: "dropped N", then each line as a page gets it.
KeptLog read_kept_log(const fs::path &file) {
    KeptLog log;
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line) || std::sscanf(line.c_str(), "dropped %lu", &log.dropped) != 1) {
        return log;
    }
    while (std::getline(in, line)) {
        const auto message = nlohmann::json::parse(line, nullptr, false);
        log.messages.push_back(message.is_object() && message.contains("payload")
                                   ? message["payload"].value("message", "")
                                   : std::string());
    }
    log.read = true;
    return log;
}

std::uintmax_t folder_bytes(const fs::path &folder, std::size_t *files) {
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error)) {
            bytes += it->file_size(error);
            if (files != nullptr && it->path().extension() == ".mp4") {
                ++*files;
            }
        }
    }
    return bytes;
}

std::string fresh_key(const std::string &user) {
    static std::random_device random;
    std::string secret;
    for (int i = 0; i < 24; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", random() & 0xff);
        secret += hex;
    }
    return "Basic " + orlo::encode_base64(user + ":" + secret);
}

// ---- the run ----

// The minute's rhythm. The window is shown at 0 s and closed at 17 s; its program ends 30 s
// after the page's last answer, by about 50 s. Kills and rotations come at 8 s, while the window
// is shown (as a user rotates keys), so that what they set off (the page's calls, the threads
// that serve them) is over by the quiet sample at 55 s, where the counts are compared.
// Within a CI run of 3 minutes with 1 of warm-up, the kill (68 s) falls before the first quiet
// sample after warm-up (115 s) and the rotation (128 s) between it and the last (175 s).
constexpr int sample_every = 10;
constexpr int sample_phase = 5; // samples at 5, 15, ..., 55 s into each minute
constexpr int quiet_phase = 55;
constexpr int show_at = 0;
constexpr int close_at = 17;
constexpr int first_kill = 68; // then every kill_every
constexpr int kill_every = 300;
constexpr int first_rotation = 128; // then every rotation_every
constexpr int rotation_every = 600;
constexpr auto recovery_bound = 3.0;               // seconds
constexpr std::uint64_t limit_bytes = 1000000000;  // the smallest limit: 1 GB
constexpr std::uint64_t segment_bytes = 150000000; // six fit under the limit

struct Report {
    std::vector<Sample> samples;
    std::vector<double> recoveries;
    int rotations = 0;
    std::vector<std::string> faults;
};

bool due(int second, int first, int every) {
    return second >= first && (second - first) % every == 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "panel") == 0) {
        return run_panel(argv[0]);
    }
    const Options options = read_options(argc, argv);
    // A panel that ended is told by its pipe, not by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (std::getenv("DISPLAY") == nullptr) {
        if (const char *display = std::getenv("E2E_DISPLAY")) {
            setenv("DISPLAY", display, 1);
        } else {
            fail("needs a display with a system tray: run it under "
                 "node tests/e2e/lib/with-desktop.js");
        }
    }

    // As installed: the stand-in as MediaMTX and the template, and beside them this program as
    // the supervisor and the window program.
    const orlo::test::MediaMtxResources resources;
    const fs::path window_program = resources.resources() / "orlo-media-server-window";
    fs::copy_file(fs::canonical("/proc/self/exe"), resources.resources() / "orlo-media-server");
    fs::copy_file(ORLO_WINDOW_PROGRAM, window_program);
    const fs::path notes = resources.root() / "notes";
    fs::create_directories(notes);
    const orlo::test::FakeScript script("soak:" + notes.string() + ":" +
                                        std::to_string(segment_bytes));
    setenv("FAKE_MEDIAMTX_ONLINE", "1", 1);
    setenv("FAKE_MEDIAMTX_BITRATE", "6000000", 1);
    setenv("FAKE_MEDIAMTX_BITRATE_SWING_S", "20", 1);
    setenv("FAKE_MEDIAMTX_VIDEO", "H264:1920x1080", 1);
    setenv("FAKE_MEDIAMTX_AUDIO", "Opus", 1);
    nlohmann::json settings = resources.settings();
    settings["retentionGigabytes"] = std::to_string(limit_bytes / 1000000000);
    const auto api_port =
        static_cast<std::uint16_t>(std::stoi(settings["controlApiPort"].get<std::string>()));

    std::printf("soak: %d minutes, the first %d of them warm-up\n", options.minutes,
                options.warmup_minutes);
    Panel panel(resources.resources() / "orlo-media-server", resources.root() / "home");
    const auto tray = panel.take("tray ", 60s);
    if (!tray || *tray != "tray yes") {
        fail("the display has no system tray: run it on the scenario tests' desktop");
    }
    panel.send("tray-on");
    panel.send("start " + nlohmann::json{{"settings", settings}}.dump());
    if (panel.take("answer start", 60s) != "answer start ok" || mediamtx_of(panel.pid) == 0) {
        fail("MediaMTX did not start");
    }

    Report report;
    const int total = options.minutes * 60;
    const int warmup = options.warmup_minutes * 60;
    bool shown = true; // the panel opens its window at launch
    const auto start = Clock::now();
    const auto at_second = [&](int second) { return start + std::chrono::seconds(second); };
    const auto pump_until = [&](Clock::time_point until) {
        while (Clock::now() < until) {
            panel.pump(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) +
                       1ms);
        }
    };
    // When the rotation under way must have been answered; max() while none is.
    constexpr auto no_rotation = Clock::time_point::max();
    auto rotation_deadline = no_rotation;
    for (int second = 0; second < total; ++second) {
        pump_until(at_second(second));
        // Answers of rotations under way.
        while (const auto answer = panel.take("answer rotate", 0s)) {
            if (*answer != "answer rotate ok") {
                report.faults.push_back("a rotation of the keys failed");
            }
            ++report.rotations;
            rotation_deadline = no_rotation;
        }
        if (Clock::now() > rotation_deadline) {
            report.faults.push_back("a rotation of the keys went unanswered for 60 s");
            rotation_deadline = no_rotation;
        }
        if (panel.gone()) {
            fail("the panel ended during the run, status " + std::to_string(panel.end()));
        }

        const int into_minute = second % 60;
        if (into_minute == show_at) {
            panel.send("show");
            shown = true;
        } else if (into_minute == close_at) {
            panel.send("close");
            shown = false;
        }
        if (second % sample_every == sample_phase) {
            report.samples.push_back(take_sample(second, panel.pid, window_program, shown));
            panel.send("heap");
            if (const auto heap = panel.take("heap ", 30s)) {
                std::sscanf(heap->c_str(), "heap %ld %ld", &report.samples.back().heap_in_use_kib,
                            &report.samples.back().heap_free_kib);
            }
            print_sample(report.samples.back());
        }
        if (due(second, first_kill, kill_every)) {
            const pid_t old = mediamtx_of(panel.pid);
            if (old == 0) {
                report.faults.push_back("no MediaMTX ran at " + std::to_string(second) + " s");
                continue;
            }
            const auto killed = Clock::now();
            kill(old, SIGKILL);
            std::optional<double> recovery;
            while (!recovery && Clock::now() - killed < 60s) {
                const pid_t now = mediamtx_of(panel.pid);
                if (now != 0 && now != old && answers_http(api_port)) {
                    recovery = std::chrono::duration<double>(Clock::now() - killed).count();
                } else {
                    panel.pump(10ms);
                }
            }
            report.recoveries.push_back(recovery.value_or(60.0));
            std::printf("t %5d s  MediaMTX killed: a new one answered after %.2f s\n", second,
                        report.recoveries.back());
            std::fflush(stdout);
        }
        if (due(second, first_rotation, rotation_every)) {
            settings["webAuth"] = fresh_key("tavrin-web-read");
            settings["extensionAuth"] = fresh_key("tavrin-extension-publish");
            panel.send("rotate " + nlohmann::json{{"settings", settings}}.dump());
            rotation_deadline = Clock::now() + 60s;
            std::printf("t %5d s  keys rotated\n", second);
            std::fflush(stdout);
        }
    }
    pump_until(at_second(total));
    if (const auto answer =
            panel.take("answer rotate", rotation_deadline != no_rotation ? 60s : 0s)) {
        report.rotations += 1;
        if (*answer != "answer rotate ok") {
            report.faults.push_back("a rotation of the keys failed");
        }
    }

    // ---- checks ----
    const auto quiet_after_warmup =
        std::find_if(report.samples.begin(), report.samples.end(), [&](const Sample &s) {
            return s.second >= warmup && s.second % 60 == quiet_phase;
        });
    const auto last_quiet =
        std::find_if(report.samples.rbegin(), report.samples.rend(),
                     [](const Sample &s) { return s.second % 60 == quiet_phase; });
    if (quiet_after_warmup == report.samples.end() || last_quiet == report.samples.rend()) {
        fail("too few samples");
    }
    const Sample &first = *quiet_after_warmup;
    const Sample &last = *last_quiet;
    const bool counts_flat =
        first.fds == last.fds && first.threads == last.threads && first.children == last.children;

    // A zombie seen in two samples in a row, or in the last, was left.
    std::vector<pid_t> left_zombies = last.zombies;
    for (std::size_t i = 1; i < report.samples.size(); ++i) {
        for (const pid_t pid : report.samples[i].zombies) {
            const auto &before = report.samples[i - 1].zombies;
            if (std::find(before.begin(), before.end(), pid) != before.end() &&
                std::find(left_zombies.begin(), left_zombies.end(), pid) == left_zombies.end()) {
                left_zombies.push_back(pid);
            }
        }
    }

    std::vector<Point> pss;
    std::vector<Point> anonymous;
    std::vector<Point> heap;
    std::vector<Point> renderer_pss;
    for (const Sample &s : report.samples) {
        if (s.second < warmup) {
            continue;
        }
        const double second = s.second;
        pss.push_back({second, static_cast<double>(s.memory.pss_kib), s.second % 60});
        anonymous.push_back({second, static_cast<double>(s.memory.anonymous_kib), s.second % 60});
        heap.push_back({second, static_cast<double>(s.heap_in_use_kib), s.second % 60});
        if (s.renderer) {
            renderer_pss.push_back(
                {second, static_cast<double>(s.renderer->pss_kib), s.second % 60});
        }
    }
    const double slope = slope_per_hour(pss, true);
    const double plain_slope = slope_per_hour(pss, false);
    const double anonymous_slope = slope_per_hour(anonymous, true);
    const double heap_slope = slope_per_hour(heap, true);
    const double renderer_slope = slope_per_hour(renderer_pss, true);

    // The recordings: no more segments, then the next pass of the storage manager must bring
    // the folder within its limit and leave the newest segment.
    std::ofstream(notes / "stop-recording") << "stop\n";
    std::size_t segments_left = 0;
    std::uintmax_t recorded_bytes = 0;
    for (const auto until = Clock::now() + 45s;;) {
        segments_left = 0;
        recorded_bytes = folder_bytes(resources.recordings(), &segments_left);
        if (recorded_bytes <= limit_bytes || Clock::now() > until) {
            break;
        }
        panel.pump(500ms);
    }
    if (recorded_bytes > limit_bytes) {
        report.faults.push_back("the recordings folder holds " + std::to_string(recorded_bytes) +
                                " bytes, over its limit");
    }
    auto launches = orlo::test::soak::read_notes(notes);
    std::uint64_t segments_written = 0;
    std::string newest;
    for (const auto &[launch, note] : launches) {
        (void)launch;
        segments_written += note.segments;
        if (!note.newest.empty()) {
            newest = note.newest;
        }
    }
    if (newest.empty() || !fs::exists(newest)) {
        report.faults.push_back("the newest segment is gone: " + newest);
    }

    // The server stops as the user would stop it; the kept log then holds all it printed.
    panel.send("stop");
    if (panel.take("answer stop", 60s) != "answer stop ok") {
        report.faults.push_back("the server did not stop");
    }
    launches = orlo::test::soak::read_notes(notes);
    segments_left = 0;
    folder_bytes(resources.recordings(), &segments_left);
    const std::uint64_t deletions =
        segments_written > segments_left ? segments_written - segments_left : 0;
    const fs::path log_file = resources.root() / "kept-log.jsonl";
    orlo::test::soak::LineCheck lines;
    KeptLog kept;
    // The last lines may still be on their way from MediaMTX's pipe into the kept log.
    for (const auto until = Clock::now() + 20s;;) {
        panel.send("log " + log_file.string());
        if (!panel.take("log written", 60s)) {
            fail("the panel did not write its kept log");
        }
        kept = read_kept_log(log_file);
        if (!kept.read) {
            fail("the kept log could not be read");
        }
        lines = orlo::test::soak::check_lines(kept.messages, kept.dropped, launches);
        if (lines.lost == 0 || Clock::now() > until) {
            break;
        }
        panel.pump(500ms);
    }
    // Full, once more was printed than it keeps.
    if (lines.printed >= orlo::shell::EventBatcher::kept_log_lines &&
        kept.messages.size() != orlo::shell::EventBatcher::kept_log_lines) {
        report.faults.push_back("the kept log holds " + std::to_string(kept.messages.size()) +
                                " lines");
    }
    const int exit_status = panel.end();
    if (!WIFEXITED(exit_status) || WEXITSTATUS(exit_status) != 0) {
        report.faults.push_back("the panel did not end cleanly");
    }

    const double longest = report.recoveries.empty() ? 0
                                                     : *std::max_element(report.recoveries.begin(),
                                                                         report.recoveries.end());
    const int expected_rotations =
        total > first_rotation ? (total - first_rotation - 1) / rotation_every + 1 : 0;
    if (report.rotations != expected_rotations) {
        report.faults.push_back("rotations answered: " + std::to_string(report.rotations) + " of " +
                                std::to_string(expected_rotations));
    }

    // ---- report ----
    std::printf("\nafter %d minutes (%d of warm-up), %zu samples\n", options.minutes,
                options.warmup_minutes, report.samples.size());
    std::printf(
        "  PSS slope after warm-up:      %+.1f KiB/h [aim <= 64] (by phase of the minute; one "
        "line through all samples: %+.1f KiB/h)\n",
        slope, plain_slope);
    std::printf("  anonymous memory slope:       %+.1f KiB/h, of it the heap in use %+.1f KiB/h\n",
                anonymous_slope, heap_slope);
    std::printf("  PSS first/last after warm-up: %ld / %ld KiB\n", first.memory.pss_kib,
                last.memory.pss_kib);
    std::printf("  renderer PSS slope, across %zu samples while shown: %+.1f KiB/h\n",
                renderer_pss.size(), renderer_slope);
    std::printf(
        "  descriptors %zu -> %zu, threads %zu -> %zu, children %zu -> %zu (t %d s -> %d s)%s\n",
        first.fds, last.fds, first.threads, last.threads, first.children, last.children,
        first.second, last.second, counts_flat ? "" : "  NOT FLAT");
    std::printf("  zombies left: %zu\n", left_zombies.size());
    std::printf("  log lines printed %lu, kept %lu (numbered %lu), lost %lu\n",
                static_cast<unsigned long>(lines.printed),
                static_cast<unsigned long>(kept.messages.size()),
                static_cast<unsigned long>(lines.numbered), static_cast<unsigned long>(lines.lost));
    std::printf("  restarts %zu, longest kill to answering %.2f s [<= %.0f]\n",
                report.recoveries.size(), longest, recovery_bound);
    std::printf("  key rotations %d\n", report.rotations);
    std::printf("  segments written %lu, deleted %lu, left %zu (%ju bytes, limit %lu)\n",
                static_cast<unsigned long>(segments_written), static_cast<unsigned long>(deletions),
                segments_left, recorded_bytes, static_cast<unsigned long>(limit_bytes));
    for (const std::string &fault : report.faults) {
        std::printf("  fault: %s\n", fault.c_str());
    }
    const bool passed = lines.lost == 0 && left_zombies.empty() && counts_flat &&
                        longest <= recovery_bound && report.faults.empty();
    const nlohmann::ordered_json figures = {
        {"slope_kib_per_hour", std::round(slope * 10) / 10},
        {"lines_lost", lines.lost},
        {"zombies", left_zombies.size()},
        {"counts_flat", counts_flat},
        {"fds_start", first.fds},
        {"fds_end", last.fds},
        {"threads_start", first.threads},
        {"threads_end", last.threads},
        {"children_start", first.children},
        {"children_end", last.children},
        {"longest_recovery_s", std::round(longest * 100) / 100},
        {"restarts", report.recoveries.size()},
        {"deletions", deletions},
        {"minutes", options.minutes},
    };
    say(figures.dump());
    return passed ? 0 : 1;
}
