#pragma once

#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlo::platform::net {

// Errors carry the OS error text alone ("Connection refused (os error 111)"); callers put
// their own message in front. Every function may be called from any thread; one socket
// object is used by one thread at a time.

// An IPv4 address and port. The address is kept in host byte order.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    // Dotted decimal without the port, e.g. "192.168.1.20".
    std::string address_text() const {
        return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFFU) + "." +
               std::to_string((address >> 8) & 0xFFU) + "." + std::to_string(address & 0xFFU);
    }
};

// 127.0.0.1 with `port`.
inline Ipv4Endpoint loopback(std::uint16_t port) { return Ipv4Endpoint{0x7F000001U, port}; }

// The system's numeric resolution of `host` (IPv4 text only, no name lookup) with `port`.
// Fails with the resolver's error text when `host` is not a numeric IPv4 address.
Result<std::vector<Ipv4Endpoint>> resolve_numeric(std::string_view host, std::uint16_t port);

// The OS socket handle, opaque to callers.
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket invalid_socket = ~NativeSocket{0};

// A connected TCP stream, closed when destroyed. Move-only.
class TcpConnection {
  public:
    TcpConnection() = default;
    explicit TcpConnection(NativeSocket socket) : m_socket(socket) {}
    TcpConnection(TcpConnection &&other) noexcept;
    TcpConnection &operator=(TcpConnection &&other) noexcept;
    TcpConnection(const TcpConnection &) = delete;
    TcpConnection &operator=(const TcpConnection &) = delete;
    ~TcpConnection();

    bool is_open() const { return m_socket != invalid_socket; }

    // Every later receive waits at most `timeout` for data, then fails with the system's
    // time-out error.
    Status set_receive_timeout(std::chrono::milliseconds timeout);

    // Sends every byte, retrying partial sends. A closed peer is an error, never a signal.
    Status send_all(std::string_view bytes);

    // One receive into `buffer`: the number of bytes read, 0 once the peer has closed.
    Result<std::size_t> receive_some(char *buffer, std::size_t size);

    // Receives until the peer closes, appending everything to `out` (also what arrived
    // before a failure).
    Status receive_to_end(std::string &out);

    // Ends our sending direction; the peer sees the end of the stream.
    void shutdown_send();

    // Closes the socket now; also done by the destructor.
    void close();

  private:
    NativeSocket m_socket = invalid_socket;
};

// Connects to `to`, giving up after `timeout` with the system's time-out error.
Result<TcpConnection> tcp_connect(const Ipv4Endpoint &to, std::chrono::milliseconds timeout);

// A listening TCP socket, closed when destroyed. Move-only.
class TcpListener {
  public:
    TcpListener() = default;
    TcpListener(TcpListener &&other) noexcept;
    TcpListener &operator=(TcpListener &&other) noexcept;
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;
    ~TcpListener();

    // Listens on `at` (port 0: the system picks one) with the given accept queue length.
    static Result<TcpListener> open(const Ipv4Endpoint &at, int backlog = 16);

    // The port actually bound.
    std::uint16_t port() const { return m_port; }

    // Waits at most `wait` for a connection: the connection, or nothing when none came.
    Result<std::optional<TcpConnection>> accept(std::chrono::milliseconds wait);

    void close();

  private:
    NativeSocket m_socket = invalid_socket;
    std::uint16_t m_port = 0;
};

// The local address the system would use to send UDP datagrams towards `remote`: a UDP
// socket is bound to 0.0.0.0:0, connected (which sends nothing) and asked for its name, then
// closed.
Result<Ipv4Endpoint> udp_local_endpoint_towards(const Ipv4Endpoint &remote);

} // namespace orlo::platform::net
