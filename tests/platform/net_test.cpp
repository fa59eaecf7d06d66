/*
 * Exercises the IPv4 socket layer with real sockets on the loopback address. Tests that need a
 * peer open a listener on a port chosen by the system and connect to it from the same process. The
 * system completes a connection into the listener's queue by itself, so a test can connect first
 * and accept afterwards on one thread. Only the round trip needs a second thread, because there
 * each side waits for the other's data. System failures are recognised by the " (os error " part
 * of their text, not by wording.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace orlo::platform::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Port 0 lets the system pick a free port, so tests do not collide; port() has to report the
// picked number, not the 0 that was asked for.
TcpListener listen_on_loopback(int backlog = 16) {
    auto listener = TcpListener::open(loopback(0), backlog);
    EXPECT_TRUE(listener.ok()) << (listener ? "" : listener.error());
    EXPECT_NE(listener->port(), 0);
    return std::move(listener).value();
}

// A port on which nothing listens: bound once by us, then released.
std::uint16_t closed_port() { return listen_on_loopback().port(); }

TEST(Net, ResolvesOnlyNumericIpv4Text) {
    auto found = resolve_numeric("127.0.0.1", 9997);
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->size(), 1U);
    EXPECT_EQ((*found)[0].address_text(), "127.0.0.1");
    EXPECT_EQ((*found)[0].port, 9997);

    // A name needing a lookup, an empty text, a port inside the text and an IPv6 address are all
    // refused, each with a non-empty error.
    for (const char *host : {"localhost", "", "127.0.0.1:80", "::1"}) {
        auto refused = resolve_numeric(host, 80);
        EXPECT_FALSE(refused.ok()) << host;
        if (!refused.ok()) {
            EXPECT_FALSE(refused.error().empty());
        }
    }
}

TEST(Net, AddressTextIsDottedDecimalWithoutPort) {
    // The first octet is the highest byte: C0, A8, 01, 14 read as 192.168.1.20. The parentheses
    // around the endpoint keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((Ipv4Endpoint{0xC0A80114U, 8889}).address_text(), "192.168.1.20");
    EXPECT_EQ((Ipv4Endpoint{0xFFFFFFFFU, 1}).address_text(), "255.255.255.255");
    EXPECT_EQ(loopback(1).address_text(), "127.0.0.1");
}

// A request and an answer larger than one receive, and the end of the stream seen on both sides.
TEST(Net, RoundTripReadsToTheEndOfTheConnection) {
    TcpListener listener = listen_on_loopback();
    const std::string answer(100000, 'a');
    // The thread borrows listener and answer. Both are declared before the future, whose
    // destructor waits for the thread, so an early return from a failed ASSERT leaves no dangling
    // reference. Each failure returns its own text, which the final comparison with "hello" then
    // prints.
    auto server = std::async(std::launch::async, [&]() -> std::string {
        auto accepted = listener.accept(5s);
        // Two layers to check: the call may fail, or succeed with no connection because the wait
        // ran out.
        if (!accepted || !accepted->has_value()) {
            return "no connection";
        }
        TcpConnection &peer = **accepted;
        std::string request;
        if (!peer.receive_to_end(request)) {
            return "receive failed";
        }
        if (!peer.send_all(answer)) {
            return "send failed";
        }
        return request;
    });

    auto connection = tcp_connect(loopback(listener.port()), 2s);
    ASSERT_TRUE(connection.ok()) << connection.error();
    ASSERT_TRUE(connection->set_receive_timeout(5s).ok());
    ASSERT_TRUE(connection->send_all("hello").ok());
    // Closes only the sending half. The server answers after its receive_to_end has seen the end
    // of the request, so without this line both sides would sit waiting to receive.
    connection->shutdown_send();
    std::string received;
    auto status = connection->receive_to_end(received);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(received.size(), answer.size());
    EXPECT_EQ(received, answer);
    EXPECT_EQ(server.get(), "hello");
}

TEST(Net, ConnectingToAClosedPortFailsWithTheSystemText) {
    auto connection = tcp_connect(loopback(closed_port()), 2s);
    ASSERT_FALSE(connection.ok());
    EXPECT_NE(connection.error().find(" (os error "), std::string::npos) << connection.error();
}

// A listener whose accept queue is full drops further connection attempts, so the connect
// can only end by its own time-out.
TEST(Net, ConnectGivesUpAfterItsTimeOut) {
    TcpListener listener = listen_on_loopback(0);
    // Keeps the connections that succeeded open while the queue fills; nothing here accepts them.
    std::vector<TcpConnection> fillers;
    Clock::duration elapsed{};
    Result<TcpConnection> attempt = make_error("not tried");
    // How many connections fit with a backlog of 0 depends on the system, hence up to eight tries.
    // elapsed is overwritten each time: if tries 0 and 1 connect and try 2 fails, it holds only
    // the time of try 2.
    for (int i = 0; i < 8; ++i) {
        const auto start = Clock::now();
        attempt = tcp_connect(loopback(listener.port()), 300ms);
        elapsed = Clock::now() - start;
        if (!attempt) {
            break;
        }
        fillers.push_back(std::move(attempt).value());
    }
    ASSERT_FALSE(attempt.ok()) << "the accept queue never filled";
    EXPECT_NE(attempt.error().find(" (os error "), std::string::npos) << attempt.error();
    // The lower bound shows that the attempt waited instead of being refused at once; it sits a
    // little under 300 ms to allow for coarse timers.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 2s);
}

TEST(Net, ReceiveTimeOutEndsAWaitOnASilentPeer) {
    TcpListener listener = listen_on_loopback();
    auto connection = tcp_connect(loopback(listener.port()), 2s);
    ASSERT_TRUE(connection.ok()) << connection.error();
    // The accepted end must stay alive until the test is over: if it closed, the client would see
    // an ordinary end of stream and no time-out.
    auto accepted = listener.accept(2s);
    ASSERT_TRUE(accepted.ok() && accepted->has_value());

    ASSERT_TRUE(connection->set_receive_timeout(300ms).ok());
    std::string received;
    const auto start = Clock::now();
    auto status = connection->receive_to_end(received);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find(" (os error "), std::string::npos) << status.error();
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 2s);
}

TEST(Net, AcceptWithoutAConnectionAnswersNothing) {
    TcpListener listener = listen_on_loopback();
    // Running out of time is not an error here: the result is ok and the optional inside is empty.
    auto accepted = listener.accept(50ms);
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    EXPECT_FALSE(accepted->has_value());
}

TEST(Net, UdpRouteQuestionGivesTheLocalAddress) {
    auto local = udp_local_endpoint_towards(loopback(9));
    ASSERT_TRUE(local.ok()) << local.error();
    EXPECT_EQ(local->address_text(), "127.0.0.1");
    EXPECT_NE(local->port, 0);
}

#ifndef _WIN32
// The listing's own descriptor is counted too, but equally in every call, so comparing two counts
// stays valid.
std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Every path closes what it opened: success, refusal and the route question.
TEST(Net, LeavesNoSocketOpen) {
    const std::uint16_t nothing_there = closed_port();
    TcpListener listener = listen_on_loopback();
    // Counted after the listener is open, so its descriptor is in both counts. A leak of one
    // descriptor per round would show as a difference of five.
    const std::size_t before = open_descriptor_count();
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(tcp_connect(loopback(nothing_there), 1s).ok());
        EXPECT_TRUE(udp_local_endpoint_towards(loopback(9)).ok());
        {
            auto connection = tcp_connect(loopback(listener.port()), 1s);
            ASSERT_TRUE(connection.ok());
            auto accepted = listener.accept(1s);
            ASSERT_TRUE(accepted.ok() && accepted->has_value());
        }
    }
    EXPECT_EQ(open_descriptor_count(), before);
}
#endif

} // namespace
} // namespace orlo::platform::net
