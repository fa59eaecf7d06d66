#include "shell/single_instance.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

namespace orlo::shell {
namespace {

using Outcome = SingleInstance::Outcome;

QString lock_path(const test::TempDir &dir) {
    return QDir(QString::fromStdString(dir.path().string()))
        .filePath(QStringLiteral("orlo-media-server.lock"));
}

QString socket_path(const test::TempDir &dir) {
    return QDir(QString::fromStdString(dir.path().string()))
        .filePath(QStringLiteral("orlo-media-server.sock"));
}

QString folder(const test::TempDir &dir) { return QString::fromStdString(dir.path().string()); }

bool pump_until(const std::function<bool()> &done, int deadline_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < deadline_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

// The id of a process that has ended: this test program, run to list its tests.
qint64 ended_process_id() {
    QProcess process;
    process.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_list_tests"), QStringLiteral("--gtest_filter=none")});
    EXPECT_TRUE(process.waitForStarted(10000));
    const qint64 pid = process.processId();
    EXPECT_TRUE(process.waitForFinished(30000));
    return pid;
}

TEST(SingleInstance, ALockLeftByAnEndedPanelIsTakenOverWithItsSocketFile) {
    test::TempDir dir;
    // Write the lock as a killed panel leaves it: a real lock's content naming an ended process.
    QByteArray content;
    {
        QLockFile real(lock_path(dir));
        ASSERT_TRUE(real.tryLock(0));
        QFile file(lock_path(dir));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        content = file.readAll();
        real.unlock();
    }
    const qint64 dead = ended_process_id();
    ASSERT_GT(dead, 0);
    content = QByteArray::number(dead) + content.mid(content.indexOf('\n'));
    QFile stale(lock_path(dir));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write(content);
    stale.close();
    QFile leftover(socket_path(dir));
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    QLockFile lock(lock_path(dir));
    SingleInstance instance(folder(dir), lock, nullptr, 3000);
    int shown = 0;
    instance.on_show_requested([&] { ++shown; });
    ASSERT_EQ(instance.claim_or_hand_over(), Outcome::first);
    EXPECT_TRUE(lock.isLocked());

    // It listens in place of the dead panel's socket file: a later launch is answered.
    QLocalSocket later;
    later.connectToServer(socket_path(dir));
    ASSERT_TRUE(pump_until([&] { return later.state() == QLocalSocket::ConnectedState; }, 5000));
    later.write("show\n");
    EXPECT_TRUE(pump_until([&] { return later.canReadLine(); }, 5000));
    EXPECT_EQ(later.readLine(), "ok\n");
    EXPECT_EQ(shown, 1);
}

TEST(SingleInstance, ALaterLaunchWaitsForAPanelThatIsStillStartingAndIsHandedOver) {
    test::TempDir dir;
    // The running panel has its lock but does not listen yet.
    QLockFile first_lock(lock_path(dir));
    ASSERT_TRUE(first_lock.tryLock(0));

    std::atomic<bool> settled = false;
    auto later = std::async(std::launch::async, [&] {
        QLockFile lock(lock_path(dir));
        SingleInstance instance(folder(dir), lock, nullptr, 20000);
        const Outcome outcome = instance.claim_or_hand_over(SingleInstance::Request::show);
        settled = true;
        return outcome;
    });
    // Give the later launch several rounds of finding the lock taken and no one to ask; it must
    // neither give up nor claim to have been answered.
    QThread::msleep(600);
    EXPECT_FALSE(settled);

    QLocalServer server;
    ASSERT_TRUE(server.listen(socket_path(dir)));
    ASSERT_TRUE(pump_until([&] { return server.hasPendingConnections(); }, 10000));
    QLocalSocket *peer = server.nextPendingConnection();
    ASSERT_TRUE(pump_until([&] { return peer->canReadLine(); }, 10000));
    EXPECT_EQ(peer->readLine(), "show\n");
    EXPECT_FALSE(settled);
    peer->write("ok\n");
    peer->flush();
    ASSERT_TRUE(pump_until([&] { return settled.load(); }, 10000));
    EXPECT_EQ(later.get(), Outcome::handed_over);
}

TEST(SingleInstance, ALaunchFindingTheLockHeldAndNoOneAnsweringFailsAtItsDeadline) {
    test::TempDir dir;
    QLockFile first_lock(lock_path(dir));
    ASSERT_TRUE(first_lock.tryLock(0));

    QLockFile lock(lock_path(dir));
    SingleInstance instance(folder(dir), lock, nullptr, 400);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(instance.claim_or_hand_over(SingleInstance::Request::nothing), Outcome::failed);
    EXPECT_GE(timer.elapsed(), 400);
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_FALSE(lock.isLocked());
}

TEST(SingleInstance, PeersAreAnsweredByWhatTheyAskAndDroppedWhenTheySayNothingOrTooMuch) {
    test::TempDir dir;
    QLockFile lock(lock_path(dir));
    SingleInstance instance(folder(dir), lock, nullptr, 3000);
    int shown = 0;
    instance.on_show_requested([&] { ++shown; });
    ASSERT_EQ(instance.claim_or_hand_over(), Outcome::first);

    const auto connect_peer = [&](QLocalSocket &peer) {
        peer.connectToServer(socket_path(dir));
        return pump_until([&] { return peer.state() == QLocalSocket::ConnectedState; }, 5000);
    };

    struct Case {
        const char *name;
        QByteArray sent;
        QByteArray answer;
        int shown_after;
        qint64 min_ms;
        qint64 max_ms;
    };
    const Case cases[] = {
        // Dropped by the silence timer, not before.
        {"silent", QByteArray(), QByteArray(), 0, 1800, 15000},
        // Dropped as soon as the buffer is full, long before the silence timer.
        {"long line", QByteArray(200, 'x'), QByteArray(), 0, 0, 1800},
        // A launch at login finds the panel running: answered, and no window comes up.
        {"ping", "ping\n", "ok\n", 0, 0, 15000},
        {"show", "show\n", "ok\n", 1, 0, 15000},
        // Later launches are still answered.
        {"ping after a show", "ping\n", "ok\n", 1, 0, 15000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QLocalSocket peer;
        ASSERT_TRUE(connect_peer(peer));
        QElapsedTimer timer;
        timer.start();
        if (!c.sent.isEmpty()) {
            peer.write(c.sent);
            peer.flush();
        }
        ASSERT_TRUE(pump_until(
            [&] { return peer.canReadLine() || peer.state() == QLocalSocket::UnconnectedState; },
            20000));
        EXPECT_EQ(peer.canReadLine() ? peer.readLine() : QByteArray(), c.answer);
        ASSERT_TRUE(
            pump_until([&] { return peer.state() == QLocalSocket::UnconnectedState; }, 20000));
        EXPECT_GE(timer.elapsed(), c.min_ms);
        EXPECT_LT(timer.elapsed(), c.max_ms);
        EXPECT_FALSE(peer.canReadLine());
        EXPECT_EQ(shown, c.shown_after);
    }
}

} // namespace
} // namespace orlo::shell
