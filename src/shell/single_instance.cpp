#include "shell/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

#include <cstdio>

namespace orlo::shell {
namespace {

constexpr QByteArrayView show_request = "show\n";
constexpr QByteArrayView show_answer = "ok\n";

} // namespace

SingleInstance::SingleInstance(const QString &folder, QLockFile &lock, QObject *parent)
    : QObject(parent),
      m_socket_path(QDir(folder).filePath(QStringLiteral("orlo-media-server.sock"))), m_lock(lock) {
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = m_server.nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->canReadLine()) {
                    return;
                }
                if (peer->readLine() == show_request.toByteArray() && m_show) {
                    m_show();
                }
                // The answer tells the later launch that its request arrived.
                peer->write(show_answer.toByteArray());
                peer->disconnectFromServer();
            });
        }
    });
}

SingleInstance::Outcome SingleInstance::claim_or_hand_over() {
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (claim()) {
            return Outcome::first;
        }
        if (ask_to_show()) {
            return Outcome::handed_over;
        }
        // The running panel is between taking its lock and listening, or it is ending.
        QThread::msleep(100);
    }
    return Outcome::failed;
}

bool SingleInstance::claim() {
    // tryLock removes a lock whose owner is no longer running (a panel that was killed).
    if (!m_lock.tryLock(0)) {
        return false;
    }
    // Only the lock's holder gets here, so a socket file still there is a dead panel's.
    QLocalServer::removeServer(m_socket_path);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(m_socket_path)) {
        // The panel runs all the same; a later launch will find the lock taken and no one to
        // ask, and say so.
        std::fprintf(stderr, "orlo-media-server: cannot listen for later launches: %s\n",
                     m_server.errorString().toLocal8Bit().constData());
    }
    return true;
}

bool SingleInstance::ask_to_show() {
    QLocalSocket socket;
    socket.connectToServer(m_socket_path);
    if (!socket.waitForConnected(500)) {
        return false;
    }
    socket.write(show_request.toByteArray());
    if (!socket.waitForBytesWritten(2000)) {
        return false;
    }
    // A panel still setting up its window answers once its event loop runs.
    const QDeadlineTimer answer_deadline(15000);
    while (!socket.canReadLine() && !answer_deadline.hasExpired()) {
        if (!socket.waitForReadyRead(static_cast<int>(answer_deadline.remainingTime()))) {
            break;
        }
    }
    return socket.canReadLine() && socket.readLine() == show_answer.toByteArray();
}

} // namespace orlo::shell
