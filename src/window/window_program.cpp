/*
 * Drives the panel's window from lines that arrive on a channel and reports back over the same
 * channel. Each parsed line goes to the page's bridge, the window or the save dialog, while
 * signals from the window and its page travel the other way as messages. The profile and the
 * bridge are set up before the window, because constructing the window already starts the page
 * loading. A close order and the end of the input both lead to the same one-time shutdown.
 */
#include "window/window_program.h"

#include "window/bridge.h"
#include "window/channel.h"
#include "window/link_policy.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>

#include <cstdio>
#include <utility>

namespace orlo::window {
namespace {

// The persistent, named profile: the page's local storage (settings and keys) survives
// restarts.
QWebEngineProfile *make_profile(QObject *parent, const ProfileFolders &folders,
                                QWebEngineUrlRequestInterceptor *interceptor) {
    auto *profile = new QWebEngineProfile(QStringLiteral("panel"), parent);
    profile->setPersistentStoragePath(folders.storage);
    profile->setCachePath(folders.cache);
    // Cookies stay in memory only; local storage is still written to the storage folder.
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setSpellCheckEnabled(false);
    // The profile does not take ownership: the interceptor has to outlive it, which the member
    // order ensures.
    profile->setUrlRequestInterceptor(interceptor);
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [](QWebEngineDownloadRequest *download) { download->cancel(); });
    return profile;
}

} // namespace

ProfileFolders standard_profile_folders() {
    return {QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                QStringLiteral("/web-profile"),
            QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
                QStringLiteral("/web-profile")};
}

WindowProgram::WindowProgram(Channel &channel, Options options)
    : m_channel(channel), m_options(std::move(options)),
      m_interceptor(std::make_unique<PanelOnlyInterceptor>()),
      m_profile_owner(std::make_unique<QObject>()), m_web_channel(std::make_unique<QWebChannel>()),
      m_bridge(std::make_unique<Bridge>(
          [&channel](const nlohmann::ordered_json &message) { channel.send(message); })) {
    m_web_channel->registerObject(QStringLiteral("orloBackend"), m_bridge.get());
    // Parented to its own owner object rather than to this program, so the profile goes after the
    // window but before the interceptor. As a child of the program it would outlive both.
    QWebEngineProfile *profile =
        make_profile(m_profile_owner.get(), m_options.profile, m_interceptor.get());
    m_window = std::make_unique<WebWindow>(profile, m_web_channel.get(), bridge_script(),
                                           m_options.open_external, m_options.tray_available);

    connect(&m_channel, &Channel::lineReceived, this, &WindowProgram::handle);
    connect(&m_channel, &Channel::inputEnded, this, &WindowProgram::end);
    // The window ignored the close event, so nothing changes until a hide or close line comes
    // back.
    connect(m_window.get(), &WebWindow::closeRequested, this,
            [this] { m_channel.send(outgoing::window("close-requested")); });
    connect(m_window.get(), &WebWindow::visibilityChanged, this, [this](bool visible) {
        m_channel.send(outgoing::window(visible ? "shown" : "hidden"));
    });
    // Fires for each load, so a reload after the renderer ended sends "loaded" again.
    connect(m_window->page(), &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (ok) {
            m_channel.send(outgoing::page("loaded"));
        } else {
            std::fprintf(stderr, "orlo-media-server-window: the page did not load\n");
        }
    });
}

WindowProgram::~WindowProgram() {
    // Lines still queued must not reach a half-dismantled program.
    disconnect(&m_channel, nullptr, this, nullptr);
}

void WindowProgram::handle(const QByteArray &line) {
    if (m_ended) {
        return;
    }
    auto incoming = parse_incoming(std::string_view(line.constData(), line.size()));
    // A line that does not parse is dropped and the program carries on with the next.
    if (!incoming) {
        std::fprintf(stderr, "orlo-media-server-window: ignored an input line (%s)\n",
                     incoming.error().c_str());
        return;
    }
    switch (incoming->kind) {
    case Incoming::Kind::batch:
        m_bridge->deliver(incoming->batch_json);
        break;
    case Incoming::Kind::show:
        m_window->show_and_focus();
        break;
    case Incoming::Kind::hide:
        m_window->hide_to_tray();
        break;
    case Incoming::Kind::close:
        end();
        break;
    case Incoming::Kind::choose_save_path:
        choose_save_path(incoming->id, incoming->suggested_name);
        break;
    }
}

void WindowProgram::choose_save_path(std::int64_t id, const QString &suggested_name) {
    // Only the name is taken from the request: the dialog opens in the user's documents,
    // whatever folders the suggestion names.
    const QDir documents(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    // "a/b/report.txt" becomes "report.txt"; "a/b/" leaves an empty name, and the dialog then
    // starts at the folder itself.
    QString name = QFileInfo(suggested_name).fileName();
    // As a file name, ".." would point the dialog at the parent of the documents folder.
    if (name == QLatin1String(".") || name == QLatin1String("..")) {
        name.clear();
    }
    const QString suggested_path = name.isEmpty() ? documents.path() : documents.filePath(name);
    std::optional<QString> chosen = m_options.choose_save_path(*m_window, suggested_path);
    // An empty path counts as a cancel, like no path.
    if (chosen && chosen->isEmpty()) {
        chosen.reset();
    }
    // Sent after a cancel too, with the request's id, so each answer can be matched to its
    // request.
    m_channel.send(outgoing::chosen_save_path(id, chosen));
}

void WindowProgram::end() {
    if (m_ended) {
        return;
    }
    // Set before anything else, so that input ending after a close order cannot call finish a
    // second time.
    m_ended = true;
    // A window still visible here reports "hidden" on its way out.
    m_window->close_for_good();
    m_options.finish();
}

} // namespace orlo::window
