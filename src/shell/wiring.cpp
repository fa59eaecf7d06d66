#include "shell/wiring.h"

#include "core/commands.h"
#include "shell/command_runner.h"
#include "shell/qt_host.h"
#include "shell/tray.h"
#include "shell/window_host.h"

#include <QMetaObject>
#include <QObject>

namespace orlo::shell {

void choose_save_paths_in_window(QtHost &host, QObject &ui,
                                 const std::unique_ptr<WindowHost> &window) {
    // The save dialog belongs over the window, so the window program shows it; the core then
    // writes the file.
    host.set_save_path_chooser([&ui, &window](const std::string &suggested, auto done) {
        QMetaObject::invokeMethod(
            &ui,
            [&window, suggested, done = std::move(done)] {
                if (window) {
                    window->choose_save_path(suggested, done);
                } else {
                    done(std::nullopt);
                }
            },
            Qt::QueuedConnection);
    });
}

bool tell_server_ended(Tray *tray, const WindowHost *window, const QString &exit_line) {
    // Only a user who cannot see the page's log needs telling.
    if (tray == nullptr || (window != nullptr && window->window_visible())) {
        return false;
    }
    tray->notify_server_ended(exit_line);
    return true;
}

void end_application(WindowHost &window, QtHost &host, CommandRunner &runner, Backend &backend,
                     std::chrono::milliseconds grace) {
    // After the command in progress, and instead of any still queued: the storage manager
    // stops and MediaMTX ends before the process does. The queue closes first, so that no
    // queued command (a status poll that may wait seconds on the control API) slips in once
    // the command in progress is released below.
    runner.close([&backend] { backend.handle_exit_request(); });
    // The window closes while MediaMTX ends: its web engine writes the page's storage
    // meanwhile, and MediaMTX does not wait on it.
    window.begin_shutdown();
    // A body waiting for the user to choose where to save ends now, so that the body in
    // progress can end.
    host.cancel_save_path_choices();
    runner.finish({});
    host.detach();
    window.shutdown(grace);
}

} // namespace orlo::shell
