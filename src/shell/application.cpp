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
#include <QFile>
#include <QMessageBox>
#include <QSessionManager>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInterceptor>

#include <cstdio>
#include <memory>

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

} // namespace

int run_application(int argc, char **argv, const std::function<void(Bridge &)> &observe) {
    QApplication::setApplicationName(QStringLiteral("orlo-media-server"));
    QApplication::setApplicationVersion(QStringLiteral("0.0.1"));
    QApplication app(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("orlo-media-server"));
    // The application ends when the user asks (Quit, or closing the window with the tray
    // option off), never because the last visible window went to the tray.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
    if (!instance.claim()) {
        if (instance.ask_running_instance_to_show()) {
            return 0;
        }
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

    std::optional<std::filesystem::path> development_resources;
#ifdef ORLO_SOURCE_RESOURCES
    development_resources = path_from_utf8(ORLO_SOURCE_RESOURCES);
#endif
    auto host = std::make_shared<QtHost>(
        batcher, path_from_utf8(QCoreApplication::applicationDirPath().toStdString()),
        development_resources, [&](const std::string &exit_line) {
            QMetaObject::invokeMethod(
                &batcher,
                [&, line = QString::fromStdString(exit_line)] {
                    // Only a user who cannot see the page's log needs telling.
                    if (tray && window && !window->isVisible()) {
                        tray->notify_server_ended(line);
                    }
                },
                Qt::QueuedConnection);
        });
    Backend backend(host);
    CommandRunner runner;

    Bridge bridge(backend, runner);
    QObject::connect(&batcher, &EventBatcher::batchReady, &bridge, &Bridge::eventsArrived);
    QWebChannel channel;
    channel.registerObject(QStringLiteral("orloBackend"), &bridge);

    LocalOnlyInterceptor interceptor;
    QObject profile_owner;
    QWebEngineProfile *profile = make_profile(&profile_owner, &interceptor);
    profile->scripts()->insert(bridge_script());

    const auto quit = [&] {
        if (window) {
            window->set_quitting();
        }
        QCoreApplication::exit(0);
    };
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
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                     [&](QSessionManager &) { quit(); });
    platform::watch_termination_requests([] {
        if (QCoreApplication *running = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                running, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        }
    });
    window->show();
    if (observe) {
        observe(bridge);
    }

    const int exit_code = QApplication::exec();

    // After the command in progress, and instead of any still queued: the storage manager
    // stops and MediaMTX ends before the process does.
    runner.finish([&backend] { backend.handle_exit_request(); });
    host->detach();
    window.reset();
    tray.reset();
    return exit_code;
}

} // namespace orlo::shell
