#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace orlo::shell {

// Keeps a second panel from starting beside the first: two would fight over the ports, the
// configuration file and the recordings. The first launch holds a lock file and listens on a
// local socket, both in the per-user runtime folder; a later launch asks it to show its window
// and ends. A lock left by a killed panel is recognised as stale and taken over.
class SingleInstance : public QObject {
    Q_OBJECT

  public:
    explicit SingleInstance(const QString &folder, QObject *parent = nullptr);

    // Takes the lock and starts listening. False when another panel runs.
    bool claim();

    // From a second launch: asks the running panel to show its window. True once it has
    // received the request.
    bool ask_running_instance_to_show();

    // Called in the first panel each time a later launch asks for its window.
    void on_show_requested(std::function<void()> handler) { m_show = std::move(handler); }

  private:
    QString m_socket_path;
    QLockFile m_lock;
    QLocalServer m_server;
    std::function<void()> m_show;
};

} // namespace orlo::shell
