/*
 * Provides IPv4 TCP connections, a listener, numeric address parsing and a local-address lookup on
 * top of Winsock. The free functions and TcpListener::open start Winsock first; the methods that
 * work on an existing socket rely on that. A new socket stays in a SocketGuard during setup and is
 * then released into a TcpConnection or TcpListener, whose destructor closes it. Connecting and
 * accepting wait in select, which is given the time left until a steady-clock deadline.
 */
#include "platform/net.h"

#include "platform/os_error.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <utility>

namespace orlo::platform::net {
namespace {

using Clock = std::chrono::steady_clock;

SOCKET handle_of(NativeSocket socket) { return static_cast<SOCKET>(socket); }
NativeSocket socket_of(SOCKET handle) { return static_cast<NativeSocket>(handle); }

Error os_failure(int code) { return make_error(os_error_text(code)); }
// Winsock keeps its error apart from errno. It must be read before another socket call replaces
// it; a return statement does so before the guard's closesocket runs.
Error last_failure() { return os_failure(::WSAGetLastError()); }

// Winsock must be started once per process before any socket call; it stays up until the
// process ends.
Status ensure_winsock() {
    // A static local is initialised once even when several threads arrive together. The result is
    // kept, so a failed start is reported again by later calls and not retried.
    static const int started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before
    // Winsock is up.
    if (started != 0) {
        return os_failure(started);
    }
    return {};
}

sockaddr_in to_sockaddr(const Ipv4Endpoint &endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(endpoint.address);
    return address;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in &address) {
    return Ipv4Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// Sockets are never inherited by child processes (MediaMTX must not hold our connections).
// Blocking calls honour SO_RCVTIMEO only on sockets with the overlapped attribute, which
// socket() would give but WSASocketW does not unless asked.
SOCKET new_socket(int type, int protocol) {
    return ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Closes a socket on every path unless released.
class SocketGuard {
  public:
    explicit SocketGuard(SOCKET handle) : m_handle(handle) {}
    SocketGuard(const SocketGuard &) = delete;
    SocketGuard &operator=(const SocketGuard &) = delete;
    ~SocketGuard() {
        // SOCKET is unsigned, so a test for a negative value would not work. INVALID_SOCKET marks
        // both a failed creation and a released handle.
        if (m_handle != INVALID_SOCKET) {
            ::closesocket(m_handle);
        }
    }
    SOCKET get() const { return m_handle; }
    // The caller takes over the duty to close the socket.
    SOCKET release() { return std::exchange(m_handle, INVALID_SOCKET); }

  private:
    SOCKET m_handle;
};

timeval remaining(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    // With zero, select checks once and returns; a passed deadline must not turn into a negative
    // time.
    if (left < 0) {
        left = 0;
    }
    timeval value{};
    // Seconds and the rest go in separate fields: 2500000 µs left gives 2 and 500000.
    value.tv_sec = static_cast<long>(left / 1000000);
    value.tv_usec = static_cast<long>(left % 1000000);
    return value;
}

void close_socket(NativeSocket &socket) {
    if (socket != invalid_socket) {
        ::closesocket(handle_of(socket));
        // Makes a later close or the destructor do nothing, as the handle value may by then belong
        // to another socket.
        socket = invalid_socket;
    }
}

} // namespace

Result<std::vector<Ipv4Endpoint>> resolve_numeric(std::string_view host, std::uint16_t port) {
    if (auto started = ensure_winsock(); !started) {
        return std::move(started).take_error();
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Host and port must be numeric text; no name lookup takes place.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    // A string_view need not end in a NUL, which getaddrinfo requires.
    const std::string host_text(host);
    const std::string port_text = std::to_string(port);
    int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
    if (rc != 0) {
        // On Windows getaddrinfo returns Winsock error codes, so the system message table can
        // describe them.
        return os_failure(rc);
    }
    std::vector<Ipv4Endpoint> endpoints;
    for (addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        // The copy below reads a whole sockaddr_in, so a shorter address is skipped.
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address{};
            std::memcpy(&address, entry->ai_addr, sizeof address);
            endpoints.push_back(from_sockaddr(address));
        }
    }
    ::freeaddrinfo(found);
    return endpoints;
}

TcpConnection::TcpConnection(TcpConnection &&other) noexcept
    : m_socket(std::exchange(other.m_socket, invalid_socket)) {}

TcpConnection &TcpConnection::operator=(TcpConnection &&other) noexcept {
    // Moving onto itself must not close the socket.
    if (this != &other) {
        close();
        m_socket = std::exchange(other.m_socket, invalid_socket);
    }
    return *this;
}

TcpConnection::~TcpConnection() { close(); }

// Does nothing on a moved-from or already closed connection, so the destructor may follow an
// explicit close.
void TcpConnection::close() { close_socket(m_socket); }

Status TcpConnection::set_receive_timeout(std::chrono::milliseconds timeout) {
    // Windows takes this option as a DWORD of milliseconds, not as a timeval. Zero means no
    // time-out.
    const DWORD value = static_cast<DWORD>(timeout.count());
    if (::setsockopt(handle_of(m_socket), SOL_SOCKET, SO_RCVTIMEO,
                     reinterpret_cast<const char *>(&value), sizeof value) != 0) {
        return last_failure();
    }
    return {};
}

Status TcpConnection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // send takes an int length, so one call offers at most 2^30 bytes: a view of 2^30 + 5
        // bytes needs at least two calls.
        const int chunk = bytes.size() > 1U << 30 ? 1 << 30 : static_cast<int>(bytes.size());
        int sent = ::send(handle_of(m_socket), bytes.data(), chunk, 0);
        if (sent == SOCKET_ERROR) {
            return last_failure();
        }
        // Drops only what was accepted, which may be less than `chunk`; the loop sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<std::size_t> TcpConnection::receive_some(char *buffer, std::size_t size) {
    // The cap keeps the length within an int. Callers must expect fewer bytes than `size` in any
    // case.
    const int wanted = size > 1U << 30 ? 1 << 30 : static_cast<int>(size);
    int got = ::recv(handle_of(m_socket), buffer, wanted, 0);
    if (got == SOCKET_ERROR) {
        // An expired receive time-out arrives here as WSAETIMEDOUT.
        return last_failure();
    }
    return static_cast<std::size_t>(got);
}

// Adds to what `out` already holds and leaves the received part there when a later receive fails.
Status TcpConnection::receive_to_end(std::string &out) {
    char buffer[16384];
    for (;;) {
        auto got = receive_some(buffer, sizeof buffer);
        if (!got) {
            return std::move(got).take_error();
        }
        // Zero bytes means that the peer closed its sending side in an orderly way.
        if (*got == 0) {
            return {};
        }
        out.append(buffer, *got);
    }
}

void TcpConnection::shutdown_send() {
    // Ends only the sending direction, so the peer sees the end of the data and can still answer.
    if (m_socket != invalid_socket) {
        ::shutdown(handle_of(m_socket), SD_SEND);
    }
}

Result<TcpConnection> tcp_connect(const Ipv4Endpoint &to, std::chrono::milliseconds timeout) {
    // Taken before Winsock starts, so a slow first start counts against `timeout`.
    const auto deadline = Clock::now() + timeout;
    if (auto started = ensure_winsock(); !started) {
        return std::move(started).take_error();
    }
    SocketGuard handle(new_socket(SOCK_STREAM, IPPROTO_TCP));
    if (handle.get() == INVALID_SOCKET) {
        return last_failure();
    }
    // A blocking connect would wait for as long as the system likes; this way select can apply the
    // deadline.
    u_long non_blocking = 1;
    if (::ioctlsocket(handle.get(), FIONBIO, &non_blocking) != 0) {
        return last_failure();
    }
    const sockaddr_in address = to_sockaddr(to);
    if (::connect(handle.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) !=
        0) {
        // WSAEWOULDBLOCK means that the attempt is under way. An immediate success skips the whole
        // wait.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            return last_failure();
        }
        // A failed attempt shows in the exception set, a finished one in the write set.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(handle.get(), &writable);
        FD_SET(handle.get(), &failed);
        timeval wait = remaining(deadline);
        // Windows ignores the first argument. Without the `failed` set, a refused connection would
        // go unnoticed until the deadline.
        int ready = ::select(0, nullptr, &writable, &failed, &wait);
        if (ready == SOCKET_ERROR) {
            return last_failure();
        }
        if (ready == 0) {
            return os_failure(WSAETIMEDOUT);
        }
        int error = 0;
        int length = sizeof error;
        // Fetches the outcome of the attempt: 0 when connected, otherwise a code such as
        // WSAECONNREFUSED.
        if (::getsockopt(handle.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                         &length) != 0) {
            return last_failure();
        }
        if (error != 0) {
            return os_failure(error);
        }
    }
    // Back to blocking mode, which send_all and receive_some need: they would return
    // WSAEWOULDBLOCK as a failure.
    u_long blocking = 0;
    if (::ioctlsocket(handle.get(), FIONBIO, &blocking) != 0) {
        return last_failure();
    }
    return TcpConnection(socket_of(handle.release()));
}

// Only the socket changes hands; `other` keeps its port number but no longer owns a socket.
TcpListener::TcpListener(TcpListener &&other) noexcept
    : m_socket(std::exchange(other.m_socket, invalid_socket)), m_port(other.m_port) {}

TcpListener &TcpListener::operator=(TcpListener &&other) noexcept {
    if (this != &other) {
        close();
        m_socket = std::exchange(other.m_socket, invalid_socket);
        m_port = other.m_port;
    }
    return *this;
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() { close_socket(m_socket); }

Result<TcpListener> TcpListener::open(const Ipv4Endpoint &at, int backlog) {
    if (auto started = ensure_winsock(); !started) {
        return std::move(started).take_error();
    }
    SocketGuard handle(new_socket(SOCK_STREAM, IPPROTO_TCP));
    if (handle.get() == INVALID_SOCKET) {
        return last_failure();
    }
    // No other socket may take over the port while we listen on it.
    BOOL exclusive = TRUE;
    ::setsockopt(handle.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
    sockaddr_in address = to_sockaddr(at);
    if (::bind(handle.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return last_failure();
    }
    if (::listen(handle.get(), backlog) != 0) {
        return last_failure();
    }
    // In: the room in `address`; out: the size used. Reading the address back gives the real port
    // when `at` asked for port 0.
    int length = sizeof address;
    if (::getsockname(handle.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return last_failure();
    }
    TcpListener listener;
    listener.m_port = ntohs(address.sin_port);
    // Released only after the last step that can fail, so an earlier return still closes the
    // socket.
    listener.m_socket = socket_of(handle.release());
    return listener;
}

Result<std::optional<TcpConnection>> TcpListener::accept(std::chrono::milliseconds wait) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle_of(m_socket), &readable);
    // A `wait` of zero or less only checks whether a connection is already queued.
    timeval limit = remaining(Clock::now() + wait);
    int ready = ::select(0, &readable, nullptr, nullptr, &limit);
    if (ready == SOCKET_ERROR) {
        return last_failure();
    }
    // Time-out: an empty optional, which the caller must tell apart from an error.
    if (ready == 0) {
        return std::optional<TcpConnection>();
    }
    SOCKET accepted = ::accept(handle_of(m_socket), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) {
        return last_failure();
    }
    // An accepted socket takes the listener's inheritance flag; make sure it is off.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    return std::optional<TcpConnection>(TcpConnection(socket_of(accepted)));
}

Result<Ipv4Endpoint> udp_local_endpoint_towards(const Ipv4Endpoint &remote) {
    if (auto started = ensure_winsock(); !started) {
        return std::move(started).take_error();
    }
    SocketGuard handle(new_socket(SOCK_DGRAM, IPPROTO_UDP));
    if (handle.get() == INVALID_SOCKET) {
        return last_failure();
    }
    // Any local address, and a port chosen by the system.
    sockaddr_in any = to_sockaddr(Ipv4Endpoint{0, 0});
    if (::bind(handle.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) {
        return last_failure();
    }
    const sockaddr_in target = to_sockaddr(remote);
    // On a UDP socket this sends no packet. It fixes the remote address, and the system picks the
    // local address that its routes use to get there.
    if (::connect(handle.get(), reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0) {
        return last_failure();
    }
    sockaddr_in local{};
    int length = sizeof local;
    if (::getsockname(handle.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        return last_failure();
    }
    // The port was this socket's own and is given up when the guard closes it, so the address is
    // the lasting part of the result.
    return from_sockaddr(local);
}

} // namespace orlo::platform::net
