#include "shell/application.h"

#include "common/utf8_path.h"
#include "core/commands.h"
#include "platform/termination.h"
#include "shell/bridge.h"
#include "shell/command_runner.h"
#include "shell/event_batcher.h"
#include "shell/link_policy.h"
#include "shell/qt_host.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/web_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QLockFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInterceptor>

#include <cstdio>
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

QString read_resource(const QString &name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

// The web channel's client and our shim, run in the page before any of its own script.
QWebEngineScript bridge_script() {
    QWebEngineScript script;
    script.setName(QStringLiteral("orlo-bridge"));
    script.setSourceCode(read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                         QStringLiteral("\n") +
                         read_resource(QStringLiteral(":/shell/bridge_shim.js")));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

// The page loads only its own files: a request for anything else never leaves the profile.
class LocalOnlyInterceptor : public QWebEngineUrlRequestInterceptor {
  public:
    void interceptRequest(QWebEngineUrlRequestInfo &info) override {
        if (!is_panel_url(info.requestUrl())) {
            info.block(true);
        }
    }
};

// The persistent, named profile: the page's local storage (settings and keys) lives in the
// user's application data folder and survives restarts.
QWebEngineProfile *make_profile(QObject *parent, QWebEngineUrlRequestInterceptor *interceptor) {
    auto *profile = new QWebEngineProfile(QStringLiteral("panel"), parent);
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    profile->setPersistentStoragePath(data + QStringLiteral("/web-profile"));
    profile->setCachePath(cache + QStringLiteral("/web-profile"));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setSpellCheckEnabled(false);
    profile->setUrlRequestInterceptor(interceptor);
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [](QWebEngineDownloadRequest *download) { download->cancel(); });
    return profile;
}

// The application object of the panel: tells `on_quit` of every quit before it happens,
// whoever asked for it, so that the close handler lets the window close instead of hiding it.
class PanelApplication : public QApplication {
  public:
    PanelApplication(int &argc, char **argv, const std::function<void()> &on_quit)
        : QApplication(argc, argv), m_on_quit(on_quit) {}

  protected:
    bool event(QEvent *event) override {
        if (event->type() == QEvent::Quit && m_on_quit) {
            m_on_quit();
        }
        return QApplication::event(event);
    }

  private:
    const std::function<void()> &m_on_quit;
};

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

// The source tree's resources/ serves builds run from the build tree, so that a developer
// needs no copy of the template or MediaMTX beside every build. An installed or copied
// program never looks there: that folder is not the user's, and a program found in it would
// be started.
std::optional<std::filesystem::path> development_resources(const QString &program_folder) {
#if defined(ORLO_SOURCE_RESOURCES) && defined(ORLO_BUILD_TREE)
    const QString build_tree = QDir(QStringLiteral(ORLO_BUILD_TREE)).canonicalPath();
    const QString program = QDir(program_folder).canonicalPath();
    if (!build_tree.isEmpty() && program.startsWith(build_tree + QLatin1Char('/'))) {
        return path_from_utf8(ORLO_SOURCE_RESOURCES);
    }
#else
    (void)program_folder;
#endif
    return std::nullopt;
}

} // namespace

int run_application(int argc, char **argv, const std::function<void(Bridge &)> &observe) {
    QApplication::setApplicationName(QStringLiteral("orlo-media-server"));
    QApplication::setApplicationVersion(QStringLiteral("0.0.1"));
    const QString runtime_folder =
        QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Declared before the application object, so that it is released only after the web
    // engine has closed the profile's files during the application's teardown.
    QLockFile instance_lock(
        QDir(runtime_folder).filePath(QStringLiteral("orlo-media-server.lock")));

    std::function<void()> on_quit;
    PanelApplication app(argc, argv, on_quit);
    QApplication::setDesktopFileName(QStringLiteral("orlo-media-server"));
    // The application ends when the user asks (Quit, or closing the window with the tray
    // option off), never because the last visible window went to the tray.
    QApplication::setQuitOnLastWindowClosed(false);

    QDir().mkpath(runtime_folder);
    SingleInstance instance(runtime_folder, instance_lock);
    switch (instance.claim_or_hand_over()) {
    case SingleInstance::Outcome::first:
        break;
    case SingleInstance::Outcome::handed_over:
        return 0;
    case SingleInstance::Outcome::failed:
        return fail_at_start(QStringLiteral("Another panel is running but does not answer"));
    }

    const QIcon icon = application_icon();
    if (icon.isNull()) {
        return fail_at_start(QStringLiteral("Application icon is unavailable"));
    }
    QApplication::setWindowIcon(icon);

    EventBatcher batcher;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<WebWindow> window;

    const QString program_folder = QCoreApplication::applicationDirPath();
    auto host = std::make_shared<QtHost>(
        batcher, path_from_utf8(program_folder.toStdString()),
        development_resources(program_folder),
        [&](const std::string &exit_line) {
            QMetaObject::invokeMethod(
                &batcher,
                [&, line = QString::fromStdString(exit_line)] {
                    // Only a user who cannot see the page's log
                    // needs telling.
                    if (tray && window && !window->isVisible()) {
                        tray->notify_server_ended(line);
                    }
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
        });
    Backend backend(host);
    CommandRunner runner;

    Bridge bridge(backend, runner, batcher);
    QWebChannel channel;
    channel.registerObject(QStringLiteral("orloBackend"), &bridge);

    LocalOnlyInterceptor interceptor;
    QObject profile_owner;
    QWebEngineProfile *profile = make_profile(&profile_owner, &interceptor);
    profile->scripts()->insert(bridge_script());

    // Every way out passes here before the event loop ends: the tray's Quit, closing the window
    // with the tray option off, a termination request, and a quit the toolkit starts itself
    // (the session ending). A quit must not be turned into hiding the window.
    on_quit = [&] {
        if (window) {
            window->set_quitting();
        }
    };
    const auto quit = [] { QCoreApplication::quit(); };
    const auto show_window = [&] {
        if (window) {
            window->show_and_focus();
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

    window = std::make_unique<WebWindow>(
        profile, &channel, [](const QUrl &url) { QDesktopServices::openUrl(url); },
        [&backend] { return backend.hides_window_on_close(); }, quit);
    instance.on_show_requested(show_window);
    // After the web engine has started, so that its own signal set-up cannot undo ours.
    TerminationRequests::forward_to(&app);
    window->show();
    if (observe) {
        observe(bridge);
    }

    const int exit_code = QApplication::exec();

    TerminationRequests::forward_to(nullptr);
    instance.stop_listening();
    // Nothing answers input any more: show nothing that looks as if it would.
    window->hide();
    tray->icon().hide();
    // After the command in progress, and instead of any still queued: the storage manager
    // stops and MediaMTX ends before the process does.
    runner.finish([&backend] { backend.handle_exit_request(); });
    host->detach();
    window.reset();
    tray.reset();
    on_quit = nullptr;
    return exit_code;
}

} // namespace orlo::shell
