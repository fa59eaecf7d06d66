/*
 * Holds real POSIX sockets for tests that need a port to be taken, and can leave a port in TCP's
 * TIME_WAIT state. A HeldSocket owns one descriptor, stored as an unsigned integer, with all bits
 * set meaning that it owns none. open either hands over a fully bound socket or closes what it had
 * begun and returns nothing.
 */
#include "support/held_socket.h"

#include "platform/env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace orlo::test {

std::optional<HeldSocket> HeldSocket::open(platform::Transport transport, HeldAddress address,
                                           std::uint16_t port, bool reuse_address) {
    const bool v6 = address == HeldAddress::ipv6_any;
    // Close-on-exec keeps programs started by the test from inheriting the socket and holding the
    // port after the test lets it go.
    const int fd = ::socket(
        v6 ? AF_INET6 : AF_INET,
        (transport == platform::Transport::tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    int on = 1;
    if (reuse_address) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_any;
        length = sizeof *in6;
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr =
            htonl(address == HeldAddress::ipv4_loopback ? INADDR_LOOPBACK : INADDR_ANY);
        length = sizeof *in4;
    }
    // The order matters: listen needs the bound address, and getsockname then overwrites storage
    // with the actual one, which is how a request for port 0 learns the port the system picked.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
        (transport == platform::Transport::tcp && ::listen(fd, 4) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::uint16_t bound = v6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    return HeldSocket(static_cast<std::uintptr_t>(fd), bound);
}

// The source is left with the empty marker, so its destructor does not close the descriptor that
// moved here.
HeldSocket::HeldSocket(HeldSocket &&other) noexcept
    : m_socket(std::exchange(other.m_socket, ~std::uintptr_t{0})), m_port(other.m_port) {}

HeldSocket::~HeldSocket() {
    if (m_socket != ~std::uintptr_t{0}) {
        ::close(static_cast<int>(m_socket));
    }
}

std::optional<std::uint16_t> leave_closing_connection_on(std::uint16_t port) {
    // Reuse allowed, as a server's listener has it: its connections inherit that, and only
    // then may a new listener take the port while they wait out their close.
    auto listener =
        HeldSocket::open(platform::Transport::tcp, HeldAddress::ipv4_loopback, port, true);
    if (!listener) {
        return std::nullopt;
    }
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One thread can play both ends: the kernel completes the handshake for a listening socket, so
    // connect returns before accept is called.
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (client >= 0) {
            ::close(client);
        }
        return std::nullopt;
    }
    // The side that closes first keeps the closing wait, here the listener's port.
    const int accepted = ::accept(static_cast<int>(listener->native()), nullptr, nullptr);
    if (accepted >= 0) {
        ::close(accepted);
    }
    // Blocks until the listener's side has closed, so the client closes second and the wait stays
    // on the listener's port.
    char byte = 0;
    (void)::recv(client, &byte, 1, 0); // the end of the stream
    ::close(client);
    // The port is read before the listener's destructor runs on return and closes the listening
    // socket.
    return listener->port();
}

std::string held_by_this_process() {
    return " by " + platform::current_executable()->filename().string() + " (process " +
           std::to_string(platform::process_id()) + ")";
}

} // namespace orlo::test
