#include "shell/single_instance.h"

#include <QDir>
#include <QLocalSocket>
#include <QThread>

namespace orlo::shell {
namespace {

constexpr QByteArrayView show_request = "show\n";

} // namespace

SingleInstance::SingleInstance(const QString &folder, QObject *parent)
    : QObject(parent),
      m_socket_path(QDir(folder).filePath(QStringLiteral("orlo-media-server.sock"))),
      m_lock(QDir(folder).filePath(QStringLiteral("orlo-media-server.lock"))) {
    QDir().mkpath(folder);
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
                // The answer tells the later launch that the request arrived.
                peer->write("ok\n");
                peer->disconnectFromServer();
            });
        }
    });
}

bool SingleInstance::claim() {
    // tryLock removes a lock whose owner is no longer running (a panel that was killed).
    if (!m_lock.tryLock(0)) {
        return false;
    }
    // Only the lock's holder gets here, so a socket file still there is a dead panel's.
    QLocalServer::removeServer(m_socket_path);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    m_server.listen(m_socket_path);
    return true;
}

bool SingleInstance::ask_running_instance_to_show() {
    // The running panel may have taken the lock a moment ago and not be listening yet.
    for (int attempt = 0; attempt < 30; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(m_socket_path);
        if (socket.waitForConnected(1000)) {
            socket.write(show_request.toByteArray());
            socket.waitForBytesWritten(1000);
            if (socket.waitForReadyRead(3000) && socket.readLine() == "ok\n") {
                return true;
            }
            return false;
        }
        QThread::msleep(100);
    }
    return false;
}

} // namespace orlo::shell
