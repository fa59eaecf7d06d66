#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace orlo::shell {

class Bridge;

// Runs the window program, which shows the page, and speaks with it over its standard input
// and output (src/common/window_channel.h). The window comes and goes; the supervisor, and
// MediaMTX with it, stay whatever the window does:
// - shown on request, by starting the program when none runs;
// - a window hidden for `hidden_lifetime` with no call of its page in flight is closed, so
//   that the tray weighs what a tray program weighs;
// - a program that dies while its window is shown is started again at once, at most
//   `restarts_per_minute` times in a minute; past that it stays down until the next show.
// UI thread only.
class WindowHost : public QObject {
    Q_OBJECT

  public:
    struct Options {
        QString program;
        std::chrono::milliseconds hidden_lifetime{30000};
        int restarts_per_minute = 3;
    };

    // `hide_on_close` answers whether a close request hides the window (the tray option);
    // otherwise `close_accepted` is called, which ends the application.
    WindowHost(Options options, Bridge &bridge, std::function<bool()> hide_on_close,
               std::function<void()> close_accepted, QObject *parent = nullptr);
    ~WindowHost() override;

    // Shows the window, raised and focused: at once when its program runs, else by starting it.
    void show();

    // The user asked to close the window (its close button, as the window program reports
    // it): hides it when the tray option is on, else ends the application.
    void close_requested();

    // Starts the program with its window hidden, so that the page loads and does its start-up
    // work while only the tray shows. Nothing when a program already runs.
    void start_hidden();

    // Asks the window program to close, without waiting: its web engine takes a moment to
    // write the page's storage and end, which can overlap other work at exit. Requests to
    // choose a path still open are answered as cancelled. Nothing starts it again.
    void begin_shutdown();

    // Ends the window program: asks it to close when not asked yet, waits up to `grace` for it
    // to end, then kills it.
    void shutdown(std::chrono::milliseconds grace);

    // Asks the user, in the native save dialog over the window, where to save a file; calls
    // `done` with the path, or nothing when the user cancelled or no window is there.
    void choose_save_path(const std::string &suggested_name,
                          std::function<void(std::optional<std::filesystem::path>)> done);

    // Whether the window is on screen as the program last said.
    bool window_visible() const { return m_visible; }
    // The window program's process id, or 0 when none runs.
    qint64 window_process_id() const;

  signals:
    // The window program died while shown more often than it may be restarted.
    void restartsExhausted();
    // A page has finished loading.
    void pageLoaded();

  private:
    void launch(bool shown);
    void send_line(const QByteArray &line);
    void on_output();
    void on_message(const QByteArray &line);
    void on_finished();
    void arm_idle_close();
    void answer_save_requests_as_cancelled();

    Options m_options;
    Bridge &m_bridge;
    std::function<bool()> m_hide_on_close;
    std::function<void()> m_close_accepted;
    QProcess *m_process = nullptr;
    bool m_want_shown = false;       // the user wants the window on screen
    bool m_visible = false;          // as the window program last said
    bool m_closing = false;          // this program was asked to end
    bool m_show_after_close = false; // shown again while the program was ending
    bool m_shut_down = false;
    bool m_page_connected = false; // the program's page has connected to the channel
    std::deque<QElapsedTimer> m_recent_restarts;
    QTimer m_idle_close;
    int m_next_save_request = 1;
    std::map<int, std::function<void(std::optional<std::filesystem::path>)>> m_save_requests;
};

} // namespace orlo::shell
