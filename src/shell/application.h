#pragma once

#include <functional>

namespace orlo::shell {

class Bridge;
class EventBatcher;

// What a launch was asked for. The program reads one argument of its own and hands none to Qt.
struct LaunchOptions {
    // Started with the computer: only the tray shows; the window program loads the page
    // hidden, so that it can start the server when the user chose so.
    bool autostart = false;
};

// Reads the launch options from the command line: `--autostart`; anything else is ignored.
LaunchOptions read_launch_options(int argc, char **argv);

// What a benchmark drives the running application with, from its UI thread: the bridge, and
// what a user does to the window from outside the page.
struct ApplicationProbe {
    Bridge &bridge;
    const EventBatcher &messages;       // what goes to the page, and the kept log
    std::function<void()> show_window;  // as the tray's Show
    std::function<void()> close_window; // as the window's close button
};

// Sets glibc's allocator up for a process that stays for days with threads that come and go.
// Elsewhere it does nothing. run_application calls it first, before any thread starts.
// - Buffers of 128 KiB and more (a page's batch of log lines, the kept log sent to a window that
//   opens) go back to the system as soon as they are freed. Left to itself, glibc raises that
//   bound to the largest such buffer freed so far and then keeps up to twice it unused at the
//   top of its heap, so the supervisor's memory swung by a megabyte or two with each window.
// - All threads share one heap. Each MediaMTX start brings new threads (its output readers, its
//   exit monitor, the storage manager), and glibc would give them heaps of their own, in which
//   what one run leaves behind keeps the holes it sits between; the supervisor grew by a few
//   KiB with every key rotation. Its threads allocate little, so sharing costs nothing seen.
void keep_heap_compact();

// Runs the control panel: the tray icon, the backend, and the window program on demand, until
// the user quits. Answers the process's exit code. Call once, from main, with the program's
// own argv[0] only. `observe`, when given, is handed the probe once everything is set up and
// before the event loop runs.
int run_application(const char *program, const LaunchOptions &options,
                    const std::function<void(const ApplicationProbe &)> &observe = {});

} // namespace orlo::shell
