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

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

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

// A launch at login while the panel runs changes nothing; any other shows its window. Answers
// the exit code when this launch is not the panel (handed over, or failed).
std::optional<int> claim_instance(SingleInstance &instance, const LaunchOptions &options) {
    const auto request =
        options.autostart ? SingleInstance::Request::nothing : SingleInstance::Request::show;
    switch (instance.claim_or_hand_over(request)) {
    case SingleInstance::Outcome::first:
        return std::nullopt;
    case SingleInstance::Outcome::handed_over:
        return 0;
    case SingleInstance::Outcome::failed:
        return fail_at_start(QStringLiteral("Another panel is running but does not answer"));
    }
    return std::nullopt;
}

// The program a start with the computer names: an installed panel's launcher link (bin/ under
// the prefix) when it leads to this executable, else the executable itself.
std::filesystem::path entry_program() {
    const auto executable = path_from_utf8(QCoreApplication::applicationFilePath().toStdString());
#ifdef ORLO_LAUNCHER_FROM_PROGRAM_FOLDER
    return platform::stable_program_path(
        executable, (executable.parent_path() / path_from_utf8(ORLO_LAUNCHER_FROM_PROGRAM_FOLDER))
                        .lexically_normal());
#else
    return executable;
#endif
}

// Where an install has a launcher, the backend names it too, so that an entry the page writes
// is the one the next launch keeps and the page sees as in force. Elsewhere the backend names
// this executable by itself.
BackendOptions backend_options() {
    BackendOptions options;
#ifdef ORLO_LAUNCHER_FROM_PROGRAM_FOLDER
    options.program = entry_program();
#endif
    return options;
}

// An entry that starts the panel with the computer follows the program when it was moved or
// updated to another path; the user's choice itself (entry or none) stays.
void refresh_autostart() {
    if (auto refreshed = platform::refresh_autostart_entry(entry_program()); !refreshed) {
        std::fprintf(stderr,
                     "orlo-media-server: could not update the start with the computer: %s\n",
                     refreshed.error().c_str());
    }
}

// The running panel once this process is the one instance: its parts, made in the order of
// the steps below, and ended by the exit sequence.
class Panel {
  public:
    Panel(SingleInstance &instance, const QIcon &icon)
        : m_instance(instance), m_icon(icon),
          m_program_folder(QCoreApplication::applicationDirPath()), m_host(make_host()),
          m_backend(m_host, {}, backend_options()), m_bridge(m_backend, m_runner, m_batcher) {}

    Panel(const Panel &) = delete;
    Panel &operator=(const Panel &) = delete;

    // Makes the tray, the window host and the status line; answers the reason when the panel
    // cannot run.
    std::optional<QString> set_up() {
        if (auto problem = make_tray()) {
            return problem;
        }
        make_window_host();
        route_save_dialogs();
        start_status_line();
        // Windows ends a program at the session's end as soon as it has handled the message,
        // so the exit sequence runs inside it there.
        m_session_end = std::make_unique<SessionEndFilter>([this] { exit_sequence(); });
        return std::nullopt;
    }

    // Shows the window (or, started with the computer, only the tray), runs the event loop and
    // the exit sequence; answers the exit code.
    int run(const LaunchOptions &options,
            const std::function<void(const ApplicationProbe &)> &observe) {
        TerminationRequests::forward_to(QCoreApplication::instance());
        if (options.autostart) {
            m_window->start_hidden();
        } else {
            m_window->show();
        }
        if (observe) {
            observe(ApplicationProbe{m_bridge, m_batcher, [this] { show_window(); },
                                     [this] { m_window->close_requested(); }});
        }
        const int exit_code = QApplication::exec();
        exit_sequence();
        m_window.reset();
        m_tray.reset();
        return exit_code;
    }

  private:
    static void quit() { QCoreApplication::quit(); }

    void show_window() {
        if (m_window) {
            m_window->show();
        }
    }

    // The core's host: what the core reports reaches the tray on the UI thread.
    std::shared_ptr<QtHost> make_host() {
        return std::make_shared<QtHost>(
            m_batcher, path_from_utf8(m_program_folder.toStdString()),
            resources_for_this_build(m_program_folder),
            [this](const std::string &exit_line) {
                QMetaObject::invokeMethod(
                    &m_batcher,
                    [this, line = QString::fromStdString(exit_line)] {
                        (void)tell_server_ended(m_tray.get(), m_window.get(), line);
                    },
                    Qt::QueuedConnection);
            },
            [this](const std::string &title, const std::string &text) {
                QMetaObject::invokeMethod(
                    &m_batcher,
                    [this, heading = QString::fromStdString(title),
                     body = QString::fromStdString(text)] {
                        if (m_tray) {
                            m_tray->notify(heading, body);
                        }
                    },
                    Qt::QueuedConnection);
            },
            [this](const std::string &line) {
                QMetaObject::invokeMethod(
                    &m_batcher,
                    [this, text = QString::fromStdString(line)] {
                        if (m_tray) {
                            m_tray->set_status_line(text);
                        }
                    },
                    Qt::QueuedConnection);
            });
    }

    std::optional<QString> make_tray() {
        m_tray = std::make_unique<Tray>(
            m_icon, [this] { show_window(); }, quit);
        auto slot = m_backend.state().tray_storage_item->lock();
        if (!slot) {
            return QStringLiteral("Process state is unavailable");
        }
        **slot = m_tray->storage_item();
        return std::nullopt;
    }

    void make_window_host() {
        WindowHost::Options options;
        options.program = window_program(m_program_folder);
        // The window host's notices join the page's own lines in the log, in call order.
        options.log_notice = [this](const QString &text) {
            m_runner.post([this, message = text.toStdString()] {
                nlohmann::json line = {{"message", message}, {"kind", "notice"}};
                (void)m_backend.invoke("keep_log_line", line);
            });
        };
        m_window = std::make_unique<WindowHost>(
            options, m_bridge, [this] { return m_backend.hides_window_on_close(); }, quit);
        QObject::connect(m_window.get(), &WindowHost::restartsExhausted, m_tray.get(), [this] {
            m_tray->notify(QStringLiteral("Window stopped"),
                           QStringLiteral("The panel's window stopped unexpectedly several times. "
                                          "Choose Show Media Server to open it again."));
        });
        // A window program that cannot be started (removed, or held back by an antivirus)
        // leaves the panel in the tray; the user learns why no window opens.
        QObject::connect(m_window.get(), &WindowHost::startsKeepFailing, m_tray.get(),
                         [this](const QString &reason) {
                             m_tray->notify(QStringLiteral("Window unavailable"),
                                            QStringLiteral("The panel's window could not be "
                                                           "started: %1. MediaMTX runs on.")
                                                .arg(reason));
                         });
        m_instance.on_show_requested([this] { show_window(); });
    }

    // The save dialog belongs over the window, so the window program shows it; the core then
    // writes the file.
    void route_save_dialogs() { choose_save_paths_in_window(*m_host, m_batcher, m_window); }

    // The tool tip's status line stays current whether or not a window is open. One refresh
    // waits on the command thread at most: a slow control API never piles them up, and a
    // page's own media status answer in the meantime is reused rather than asked again.
    void start_status_line() {
        const auto refresh = [this, queued = m_status_refresh_queued] {
            if (queued->exchange(true)) {
                return;
            }
            m_runner.post([this, queued] {
                queued->store(false);
                (void)m_backend.refresh_status_line();
            });
        };
        QObject::connect(&m_status_timer, &QTimer::timeout, &m_status_timer, refresh);
        m_status_timer.start(5000);
        refresh();
    }

    // Every way out ends here once: the event loop's end (Quit, closing the window with the
    // tray option off, a termination request, the session's end where it arrives as a quit),
    // and on Windows the session's end itself, which may end the process as soon as its
    // message has been handled.
    void exit_sequence() {
        if (m_exited) {
            return;
        }
        m_exited = true;
        TerminationRequests::forward_to(nullptr);
        m_instance.stop_listening();
        // Nothing answers input any more: show nothing that looks as if it would.
        m_tray->icon().hide();
        end_application(*m_window, *m_host, m_runner, m_backend, std::chrono::milliseconds(5000));
    }

    SingleInstance &m_instance;
    QIcon m_icon;
    EventBatcher m_batcher;
    std::unique_ptr<Tray> m_tray;
    std::unique_ptr<WindowHost> m_window;
    QString m_program_folder;
    std::shared_ptr<QtHost> m_host;
    Backend m_backend;
    CommandRunner m_runner;
    Bridge m_bridge;
    std::shared_ptr<std::atomic<bool>> m_status_refresh_queued =
        std::make_shared<std::atomic<bool>>(false);
    QTimer m_status_timer;
    bool m_exited = false;
    std::unique_ptr<SessionEndFilter> m_session_end;
};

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

void keep_heap_compact() {
#if defined(__GLIBC__)
    // Setting the bound also fixes the heap's trimming at its default.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // glibc reads this bound once, when a thread first needs a heap: after that it would not
    // take.
    mallopt(M_ARENA_MAX, 1);
#endif
}

int run_application(const char *program, const LaunchOptions &options,
                    const std::function<void(const ApplicationProbe &)> &observe) {
    keep_heap_compact();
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
    if (const auto exit_code = claim_instance(instance, options)) {
        return *exit_code;
    }
    refresh_autostart();

    const QIcon icon = application_icon();
    if (icon.isNull()) {
        return fail_at_start(QStringLiteral("Application icon is unavailable"));
    }
    QApplication::setWindowIcon(icon);

    Panel panel(instance, icon);
    if (const auto problem = panel.set_up()) {
        return fail_at_start(*problem);
    }
    return panel.run(options, observe);
}

} // namespace orlo::shell
