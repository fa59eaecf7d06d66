#pragma once

#include "window/web_window.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWebChannel;
class QWebEngineProfile;
class QWebEngineUrlRequestInterceptor;

namespace orlo::window {

class Bridge;
class Channel;

// Where the page's persistent web profile keeps its data and its cache.
struct ProfileFolders {
    QString storage;
    QString cache;
};

// The user's folders for the panel's profile: its local storage (settings and keys) must stay
// where earlier versions kept it. Call after the application name is set.
ProfileFolders standard_profile_folders();

// The whole window program around one channel: the persistent profile, the page with its
// bridge in the window, and the supervisor's orders carried out. The window starts hidden with
// the page loading. Lives on the UI thread.
class WindowProgram : public QObject {
    Q_OBJECT

  public:
    // Asks the user where to save a file, over `parent`, starting at `suggested_path`; nothing
    // when the user cancelled.
    using SavePathChooser =
        std::function<std::optional<QString>(QWidget &parent, const QString &suggested_path)>;

    struct Options {
        ProfileFolders profile;
        UrlOpener open_external;
        SavePathChooser choose_save_path;
        // Whether a hidden window can come back from a tray icon.
        std::function<bool()> tray_available;
        // The program has closed its window and should end with exit code 0. Called once.
        std::function<void()> finish;
    };

    // Wires itself to `channel`, which must outlive it; starting the channel is the caller's.
    WindowProgram(Channel &channel, Options options);
    ~WindowProgram() override;

    WebWindow &window() { return *m_window; }
    Bridge &bridge() { return *m_bridge; }

  private:
    void handle(const QByteArray &line);
    void choose_save_path(std::int64_t id, const QString &suggested_name);
    void end();

    Channel &m_channel;
    Options m_options;
    // Declared in the order they are needed; the window (with its page) goes first, the
    // profile it was made with after it.
    std::unique_ptr<QWebEngineUrlRequestInterceptor> m_interceptor;
    std::unique_ptr<QObject> m_profile_owner;
    std::unique_ptr<QWebChannel> m_web_channel;
    std::unique_ptr<Bridge> m_bridge;
    std::unique_ptr<WebWindow> m_window;
    bool m_ended = false;
};

} // namespace orlo::window
