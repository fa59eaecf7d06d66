#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>

namespace orlo::shell {

// Keeps a second panel from starting beside the first: two would fight over the ports, the
// configuration file, the recordings and the page's stored keys. The first launch holds a lock
// file and listens on a local socket, both in the per-user runtime folder; a later launch asks
// it to show its window and ends. A lock left by a killed panel is recognised as stale (its
// process is gone) and taken over.
class SingleInstance : public QObject {
    Q_OBJECT

  public:
    enum class Outcome { first, handed_over, failed };

    // `lock` is the caller's, so that it can outlive the application object: the web engine
    // closes the profile's files during the application's teardown, and the next panel must
    // not open them before.
    SingleInstance(const QString &folder, QLockFile &lock, QObject *parent = nullptr);

    // Takes the lock and listens (first), or has the running panel show its window
    // (handed_over). A panel that is still starting or already ending is waited for, a few
    // seconds at most, rather than answered with a failure.
    Outcome claim_or_hand_over();

    // Called in the first panel each time a later launch asks for its window.
    void on_show_requested(std::function<void()> handler) { m_show = std::move(handler); }

    // Stops answering later launches; they then wait for the lock instead. Called once the
    // application is ending.
    void stop_listening() { m_server.close(); }

  private:
    bool claim();
    bool ask_to_show();

    QString m_socket_path;
    QLockFile &m_lock;
    QLocalServer m_server;
    std::function<void()> m_show;
};

} // namespace orlo::shell
