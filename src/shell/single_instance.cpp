#include "shell/single_instance.h"

#include "platform/foreground.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace orlo::shell {
namespace {

constexpr QByteArrayView show_request = "show\n";
constexpr QByteArrayView nothing_request = "ping\n";
constexpr QByteArrayView request_answer = "ok\n";
// A request is one short line; a peer that sends more, or nothing for this long, is dropped.
constexpr qint64 max_request_bytes = 64;
constexpr int peer_silence_ms = 2000;

} // namespace

SingleInstance::SingleInstance(const QString &folder, QLockFile &lock, QObject *parent,
                               int deadline_ms)
    : QObject(parent),
      m_socket_path(QDir(folder).filePath(QStringLiteral("orlo-media-server.sock"))),
      m_deadline_ms(deadline_ms), m_lock(lock) {
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = m_server.nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            // Whatever the peer does, it holds no buffer beyond one short line, and no
            // connection beyond a short silence.
            peer->setReadBufferSize(max_request_bytes);
            auto *silence = new QTimer(peer);
            silence->setSingleShot(true);
            connect(silence, &QTimer::timeout, peer, [peer] { peer->abort(); });
            silence->start(peer_silence_ms);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer, silence] {
                if (!peer->canReadLine()) {
                    if (peer->bytesAvailable() >= max_request_bytes) {
                        peer->abort();
                    }
                    return;
                }
                silence->stop();
                const QByteArray line = peer->readLine(max_request_bytes + 1);
                if (line == show_request.toByteArray() && m_show) {
                    m_show();
                }
                // The answer tells the later launch that its request arrived.
                peer->write(request_answer.toByteArray());
                peer->disconnectFromServer();
            });
        }
    });
}

SingleInstance::Outcome SingleInstance::claim_or_hand_over(Request request) {
    const QDeadlineTimer deadline(m_deadline_ms);
    while (!deadline.hasExpired()) {
        if (claim()) {
            return Outcome::first;
        }
        if (ask(request)) {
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

bool SingleInstance::ask(Request request) {
    QLocalSocket socket;
    socket.connectToServer(m_socket_path);
    if (!socket.waitForConnected(500)) {
        return false;
    }
    if (request == Request::show) {
        // The user just started this launch, so it may bring a window to the front; the
        // running panel, which shows it, may not unless this launch passes that right on.
        platform::allow_any_foreground();
    }
    socket.write((request == Request::show ? show_request : nothing_request).toByteArray());
    if (!socket.waitForBytesWritten(2000)) {
        return false;
    }
    // A panel still setting up answers once its event loop runs.
    const QDeadlineTimer answer_deadline(15000);
    while (!socket.canReadLine() && !answer_deadline.hasExpired()) {
        if (!socket.waitForReadyRead(static_cast<int>(answer_deadline.remainingTime()))) {
            break;
        }
    }
    return socket.canReadLine() && socket.readLine() == request_answer.toByteArray();
}

} // namespace orlo::shell
