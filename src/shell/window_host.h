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
// - a hidden window is closed once its page has connected and `hidden_lifetime` has passed
//   with no call of its page in flight since it was hidden, its page connected or its page's
//   last call was answered, so that the tray weighs what a tray program weighs;
// - a page that has not connected `connect_limit` after its program started is taken as hung:
//   the program is ended with a notice in the log and started once more (once per show or
//   hidden start: a second that does not connect is left until the next show);
// - a program asked to close that has not ended `close_grace` later is killed; a show in that
//   time starts a new one as soon as the old one is gone;
// - a program that dies while its window is shown is started again at once, at most
//   `restarts_per_minute` times in a minute; past that it stays down until the next show;
// - a program that cannot be started at all (missing, quarantined, broken) is not tried again
//   until the next show; after `restarts_per_minute` failed starts in a minute that is reported
//   once, until a start succeeds.
// UI thread only.
class WindowHost : public QObject {
    Q_OBJECT

  public:
    struct Options {
        QString program;
        std::chrono::milliseconds hidden_lifetime{30000};
        int restarts_per_minute = 3;
        std::chrono::milliseconds connect_limit{120000};
        std::chrono::milliseconds close_grace{5000};
        // Puts a notice in the panel's log, where the page shows it; none when absent.
        std::function<void(const QString &)> log_notice;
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
    // The window program could not be started, with the system's reason.
    void startFailed(const QString &reason);
    // Starts have failed `restarts_per_minute` times in a minute; said once until one succeeds.
    void startsKeepFailing(const QString &reason);

  private:
    void launch(bool shown);
    void send_line(const QByteArray &line);
    void on_output();
    void on_message(const QByteArray &line);
    void on_finished();
    void on_start_failed(const QString &reason);
    void forget_process();
    void arm_idle_close();
    // Asks the program to close and kills it when it has not ended `close_grace` later.
    void end_program();
    void on_connect_limit();
    void answer_save_requests_as_cancelled();

    Options m_options;
    Bridge &m_bridge;
    std::function<bool()> m_hide_on_close;
    std::function<void()> m_close_accepted;
    QProcess *m_process = nullptr;
    bool m_want_shown = false;        // the user wants the window on screen
    bool m_visible = false;           // as the window program last said
    bool m_closing = false;           // this program was asked to end
    bool m_start_after_close = false; // ended for a page that did not connect: start another
    bool m_shut_down = false;
    bool m_page_connected = false; // the program's page has connected to the channel
    int m_connect_retries = 0;     // starts left for pages that do not connect
    std::deque<QElapsedTimer> m_recent_restarts;
    std::deque<QElapsedTimer> m_failed_starts;
    bool m_failed_starts_reported = false;
    QTimer m_idle_close;
    QTimer m_connect_deadline;
    QTimer m_close_deadline;
    int m_next_save_request = 1;
    std::map<int, std::function<void(std::optional<std::filesystem::path>)>> m_save_requests;
};

} // namespace orlo::shell
