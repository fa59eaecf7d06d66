#pragma once

#include "platform/port_probe.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orlo::test {

// Where a test holds a socket.
enum class HeldAddress { ipv4_any, ipv4_loopback, ipv6_any };

// A socket a test holds open the way another program would: a TCP listener or a bound UDP
// socket, optionally allowing address reuse. Closed when it goes.
class HeldSocket {
  public:
    // Binds (port 0: the system picks one) and, for TCP, listens. Nothing when the system
    // refuses, e.g. without IPv6.
    static std::optional<HeldSocket> open(platform::Transport transport, HeldAddress address,
                                          std::uint16_t port = 0, bool reuse_address = false);
    HeldSocket(HeldSocket &&other) noexcept;
    HeldSocket &operator=(HeldSocket &&) = delete;
    HeldSocket(const HeldSocket &) = delete;
    ~HeldSocket();

    std::uint16_t port() const { return m_port; }
    std::uintptr_t native() const { return m_socket; }

  private:
    HeldSocket(std::uintptr_t socket, std::uint16_t port) : m_socket(socket), m_port(port) {}
    std::uintptr_t m_socket;
    std::uint16_t m_port;
};

// `count` different ports that no socket holds now, for TCP listeners and UDP sockets on
// every interface. Every port stays held until all are chosen, so none is handed out twice;
// the ports are then released for the test to use. Fails the test (throws) when the system
// gives none.
std::vector<std::uint16_t> free_ports(std::size_t count);

// What a port check appends for a socket this process holds: " by <program> (process <pid>)",
// or nothing where the system does not tell socket owners (Wine gives process 0 for all).
std::string held_by_this_process();

// Leaves a connection of this process in its closing wait on `port` of 127.0.0.1: a listener
// that allows address reuse accepts one connection and closes its side first, then the listener
// goes. Returns the port used (0: a free one), or nothing when it could not be arranged.
std::optional<std::uint16_t> leave_closing_connection_on(std::uint16_t port = 0);

} // namespace orlo::test
