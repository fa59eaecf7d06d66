#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>

namespace orlo::shell {

// Keeps a second panel from starting beside the first: two would fight over the ports, the
// configuration file, the recordings and the page's stored keys. The first launch holds a lock
// file and listens on a local socket, both in a per-user folder; a later launch asks it to
// show its window and ends. A lock left by a killed panel is recognised as stale (its
// process is gone) and taken over.
class SingleInstance : public QObject {
    Q_OBJECT

  public:
    enum class Outcome { first, handed_over, failed };
    // What a later launch asks of the running panel: to show its window, or nothing (a launch
    // at login finds the panel already there).
    enum class Request { show, nothing };

    // `lock` is the caller's, so that it can outlive the application object. A running panel
    // that neither answers nor lets go of its lock within `deadline` counts as failed.
    SingleInstance(const QString &folder, QLockFile &lock, QObject *parent = nullptr,
                   int deadline_ms = 20000);

    // Takes the lock and listens (first), or hands `request` to the running panel
    // (handed_over). A panel that is still starting or already ending is waited for, up to the
    // deadline, rather than answered with a failure.
    Outcome claim_or_hand_over(Request request = Request::show);

    // Called in the first panel each time a later launch asks for its window.
    void on_show_requested(std::function<void()> handler) { m_show = std::move(handler); }

    // Stops answering later launches; they then wait for the lock instead. Called once the
    // application is ending.
    void stop_listening() { m_server.close(); }

  private:
    bool claim();
    bool ask(Request request);

    QString m_socket_path;
    int m_deadline_ms;
    QLockFile &m_lock;
    QLocalServer m_server;
    std::function<void()> m_show;
};

} // namespace orlo::shell
