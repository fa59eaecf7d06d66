#include "shell/application.h"

#include "common/utf8_path.h"
#include "common/window_channel.h"
#include "core/commands.h"
#include "platform/autostart.h"
#include "platform/foreground.h"
#include "platform/termination.h"
#include "shell/bridge.h"
#include "shell/command_runner.h"
#include "shell/development_resources.h"
#include "shell/event_batcher.h"
#include "shell/qt_host.h"
#include "shell/session_end.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/window_host.h"
#include "shell/wiring.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace orlo::shell {
namespace {

// A GUI program has no console on Windows, so the reason is also shown in a message box: a
// user who started the panel from its icon must learn why no window opened.
int fail_at_start(const QString &message) {
    std::fprintf(stderr, "orlo-media-server: %s\n", message.toLocal8Bit().constData());
    QMessageBox::critical(nullptr, QStringLiteral("orlo-media-server"), message);
    return 1;
}

QIcon application_icon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString file = QStringLiteral(":/icons/orlo-media-server-%1.png").arg(size);
        if (QFile::exists(file)) {
            icon.addFile(file, QSize(size, size));
        }
    }
    return icon;
}

// Termination requests come from a thread of their own and may arrive at any moment, also
// while the application is being torn down: they reach it only while it is registered here.
class TerminationRequests {
  public:
    static void forward_to(QCoreApplication *application) {
        static const bool watching = platform::watch_termination_requests([] {
            std::lock_guard lock(mutex());
            if (target() != nullptr) {
                QMetaObject::invokeMethod(
                    target(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
            }
        });
        (void)watching;
        std::lock_guard lock(mutex());
        target() = application;
    }

  private:
    static std::mutex &mutex() {
        static std::mutex instance;
        return instance;
    }
    static QCoreApplication *&target() {
        static QCoreApplication *instance = nullptr;
        return instance;
    }
};

// A program run from the build tree also looks in the source tree's resources/.
std::optional<std::filesystem::path> resources_for_this_build(const QString &program_folder) {
#if defined(ORLO_SOURCE_RESOURCES) && defined(ORLO_BUILD_TREE)
    return development_resources(program_folder, QStringLiteral(ORLO_BUILD_TREE),
                                 path_from_utf8(ORLO_SOURCE_RESOURCES));
#else
    (void)program_folder;
    return std::nullopt;
#endif
}

// Where the one-instance lock and socket live: the per-user runtime folder where the system
// has one, else the user's local application data (never the home folder itself).
QString instance_folder() {
#ifdef Q_OS_WIN
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
#else
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#endif
}

QString window_program(const QString &program_folder) {
    QString name = QString::fromLatin1(window_channel::window_program_name);
#ifdef Q_OS_WIN
    name += QStringLiteral(".exe");
#endif
    return QDir(program_folder).filePath(name);
}

} // namespace

LaunchOptions read_launch_options(int argc, char **argv) {
    LaunchOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--autostart") == 0) {
            options.autostart = true;
        }
    }
    return options;
}

int run_application(const char *program, const LaunchOptions &options,
                    const std::function<void(const ApplicationProbe &)> &observe) {
    QApplication::setApplicationName(QStringLiteral("orlo-media-server"));
    QApplication::setApplicationVersion(QStringLiteral("0.0.1"));
    // Qt reads its own options (-platform, -stylesheet, ...) from the arguments it is given:
    // it gets the program's name only, so nothing a user types changes how the panel runs.
    int qt_argc = 1;
    char *qt_argv[] = {const_cast<char *>(program), nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setDesktopFileName(QStringLiteral("orlo-media-server"));
    // The application ends when the user asks (Quit, or closing the window with the tray
    // option off), never because no window is shown.
    QApplication::setQuitOnLastWindowClosed(false);

    const QString lock_folder = instance_folder();
    QDir().mkpath(lock_folder);
    QLockFile instance_lock(QDir(lock_folder).filePath(QStringLiteral("orlo-media-server.lock")));
    SingleInstance instance(lock_folder, instance_lock);
    // A launch at login while the panel runs changes nothing; any other shows its window.
    const auto request =
        options.autostart ? SingleInstance::Request::nothing : SingleInstance::Request::show;
    switch (instance.claim_or_hand_over(request)) {
    case SingleInstance::Outcome::first:
        break;
    case SingleInstance::Outcome::handed_over:
        return 0;
    case SingleInstance::Outcome::failed:
        return fail_at_start(QStringLiteral("Another panel is running but does not answer"));
    }

    // An entry that starts the panel with the computer follows the program when it was moved
    // or updated to another path; the user's choice itself (entry or none) stays.
    if (auto refreshed = platform::refresh_autostart_entry(
            path_from_utf8(QCoreApplication::applicationFilePath().toStdString()));
        !refreshed) {
        std::fprintf(stderr,
                     "orlo-media-server: could not update the start with the computer: %s\n",
                     refreshed.error().c_str());
    }

    const QIcon icon = application_icon();
    if (icon.isNull()) {
        return fail_at_start(QStringLiteral("Application icon is unavailable"));
    }
    QApplication::setWindowIcon(icon);

    EventBatcher batcher;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<WindowHost> window;

    const QString program_folder = QCoreApplication::applicationDirPath();
    auto host = std::make_shared<QtHost>(
        batcher, path_from_utf8(program_folder.toStdString()),
        resources_for_this_build(program_folder),
        [&](const std::string &exit_line) {
            QMetaObject::invokeMethod(
                &batcher,
                [&, line = QString::fromStdString(exit_line)] {
                    (void)tell_server_ended(tray.get(), window.get(), line);
                },
                Qt::QueuedConnection);
        },
        [&](const std::string &title, const std::string &text) {
            QMetaObject::invokeMethod(
                &batcher,
                [&, heading = QString::fromStdString(title), body = QString::fromStdString(text)] {
                    if (tray) {
                        tray->notify(heading, body);
                    }
                },
                Qt::QueuedConnection);
        },
        [&](const std::string &line) {
            QMetaObject::invokeMethod(
                &batcher,
                [&, text = QString::fromStdString(line)] {
                    if (tray) {
                        tray->set_status_line(text);
                    }
                },
                Qt::QueuedConnection);
        });
    Backend backend(host);
    CommandRunner runner;
    Bridge bridge(backend, runner, batcher);

    const auto quit = [] { QCoreApplication::quit(); };
    const auto show_window = [&] {
        if (window) {
            window->show();
        }
    };

    tray = std::make_unique<Tray>(icon, show_window, quit);
    {
        auto slot = backend.state().tray_storage_item->lock();
        if (!slot) {
            return fail_at_start(QStringLiteral("Process state is unavailable"));
        }
        **slot = tray->storage_item();
    }

    // The window host's notices join the page's own lines in the log, in call order.
    const auto log_notice = [&runner, &backend](const QString &text) {
        runner.post([&backend, message = text.toStdString()] {
            nlohmann::json line = {{"message", message}, {"kind", "notice"}};
            (void)backend.invoke("keep_log_line", line);
        });
    };
    WindowHost::Options window_options;
    window_options.program = window_program(program_folder);
    window_options.log_notice = log_notice;
    window = std::make_unique<WindowHost>(
        window_options, bridge, [&backend] { return backend.hides_window_on_close(); }, quit);
    QObject::connect(window.get(), &WindowHost::restartsExhausted, tray.get(), [&] {
        tray->notify(QStringLiteral("Window stopped"),
                     QStringLiteral("The panel's window stopped unexpectedly several times. "
                                    "Choose Show Media Server to open it again."));
    });
    instance.on_show_requested(show_window);

    choose_save_paths_in_window(*host, batcher, window);

    // The tool tip's status line stays current whether or not a window is open. One refresh
    // waits on the command thread at most: a slow control API never piles them up, and a
    // page's own media status answer in the meantime is reused rather than asked again.
    auto status_refresh_queued = std::make_shared<std::atomic<bool>>(false);
    const auto refresh_status_line = [&runner, &backend, status_refresh_queued] {
        if (status_refresh_queued->exchange(true)) {
            return;
        }
        runner.post([&backend, status_refresh_queued] {
            status_refresh_queued->store(false);
            (void)backend.refresh_status_line();
        });
    };
    QTimer status_timer;
    QObject::connect(&status_timer, &QTimer::timeout, &status_timer, refresh_status_line);
    status_timer.start(5000);
    refresh_status_line();

    // Every way out ends here once: the event loop's end (Quit, closing the window with the
    // tray option off, a termination request, the session's end where it arrives as a quit),
    // and on Windows the session's end itself, which may end the process as soon as its
    // message has been handled.
    bool exited = false;
    const auto exit_sequence = [&] {
        if (exited) {
            return;
        }
        exited = true;
        TerminationRequests::forward_to(nullptr);
        instance.stop_listening();
        // Nothing answers input any more: show nothing that looks as if it would.
        tray->icon().hide();
        end_application(*window, *host, runner, backend, std::chrono::milliseconds(5000));
    };
    SessionEndFilter session_end([&] { exit_sequence(); });

    TerminationRequests::forward_to(&app);
    if (options.autostart) {
        window->start_hidden();
    } else {
        window->show();
    }
    if (observe) {
        observe(ApplicationProbe{bridge, show_window, [&] { window->close_requested(); }});
    }

    const int exit_code = QApplication::exec();
    exit_sequence();
    window.reset();
    tray.reset();
    return exit_code;
}

} // namespace orlo::shell
