#pragma once

#include <QString>

#include <chrono>
#include <memory>

class QObject;

namespace orlo {
class Backend;
}

namespace orlo::shell {

class CommandRunner;
class QtHost;
class Tray;
class WindowHost;

// Where the application's rooms meet with a rule of their own.

// Has the core's requests for a save path answered by the window program's dialog: each one is
// handed to the UI thread through `ui` (an object living there) and asked of `window` as it is
// then; without a window it is answered as cancelled. Call once, before the first command.
void choose_save_paths_in_window(QtHost &host, QObject &ui,
                                 const std::unique_ptr<WindowHost> &window);

// Tells the user, in a notification of the tray, that MediaMTX ended on its own, unless the
// window is on screen: its page shows the exit line in the log. Answers whether it told.
// UI thread.
bool tell_server_ended(Tray *tray, const WindowHost *window, const QString &exit_line);

// The application's end: the window program is asked to close, a command waiting for the user
// to choose a save path is answered as cancelled, the command in progress ends and the exit
// handler runs in place of those still queued (MediaMTX ends with it), the host stops
// delivering, and the window program gets up to `grace` to end before it is killed. Returns
// once all of it is done. UI thread, once.
void end_application(WindowHost &window, QtHost &host, CommandRunner &runner, Backend &backend,
                     std::chrono::milliseconds grace);

} // namespace orlo::shell
