/*
 * Implements IPv4 sockets on POSIX calls: numeric address parsing, TCP connections with a
 * deadline, a listener, and a lookup of the local address used towards a remote one. Ipv4Endpoint
 * holds address and port in host byte order; they are swapped only when converted to or from
 * sockaddr_in. A descriptor made by socket() sits in an FdGuard until setup has succeeded, then
 * passes to a TcpConnection or TcpListener, which closes it on destruction. Failures come back as
 * results with an error text.
 */
#include "platform/net.h"

#include "platform/os_error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <utility>

namespace orlo::platform::net {
namespace {

using Clock = std::chrono::steady_clock;

int fd_of(NativeSocket socket) { return static_cast<int>(socket); }
NativeSocket socket_of(int fd) { return static_cast<NativeSocket>(fd); }

Error os_failure(int code) { return make_error(os_error_text(code)); }
// Reads errno, so no other call that may change it can come first. In `return last_failure();` the
// error is built before a guard's destructor closes the descriptor.
Error last_failure() { return os_failure(errno); }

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

// Closes a descriptor on every path unless released.
class FdGuard {
  public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    ~FdGuard() {
        // Negative covers both a failed socket() and a released descriptor.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

  private:
    int m_fd;
};

int remaining_ms(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped because poll takes a negative time-out as "wait forever". Fractions are cut: 0.9 ms
    // left gives 0, and poll then checks once without waiting.
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until the deadline: true when ready, false on time-out.
Result<bool> wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        // The time left is worked out again on each pass: with 500 ms allowed and a signal after
        // 200 ms, the next poll gets about 300.
        int ready = ::poll(&entry, 1, remaining_ms(deadline));
        // poll also reports POLLERR and POLLHUP unasked, so ready does not mean success; the
        // caller must ask the socket how it went.
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return last_failure();
        }
    }
}

Status set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return last_failure();
    }
    // Only O_NONBLOCK changes; the other status flags are written back as read.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) < 0) {
        return last_failure();
    }
    return {};
}

void close_socket(NativeSocket &socket) {
    if (socket != invalid_socket) {
        ::close(fd_of(socket));
        // Marks the socket as closed. A second close of the same number could hit an unrelated
        // descriptor that has since been given it.
        socket = invalid_socket;
    }
}

} // namespace

Result<std::vector<Ipv4Endpoint>> resolve_numeric(std::string_view host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, the same address could come back once per type.
    hints.ai_socktype = SOCK_STREAM;
    // Only numeric text is accepted, so there is no name lookup and a host such as "localhost"
    // fails.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string host_text(host);
    const std::string port_text = std::to_string(port);
    int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
    if (rc != 0) {
        // getaddrinfo has its own error numbers with their own texts; only EAI_SYSTEM means that
        // the cause is in errno.
        if (rc == EAI_SYSTEM) {
            return last_failure();
        }
        return make_error(::gai_strerror(rc));
    }
    std::vector<Ipv4Endpoint> endpoints;
    for (addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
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
    // Without this test, moving onto itself would close the socket it should keep.
    if (this != &other) {
        close();
        m_socket = std::exchange(other.m_socket, invalid_socket);
    }
    return *this;
}

TcpConnection::~TcpConnection() { close(); }

void TcpConnection::close() { close_socket(m_socket); }

Status TcpConnection::set_receive_timeout(std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // 2500 ms becomes 2 s and 500000 µs. A time-out of zero makes receives wait without limit.
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd_of(m_socket), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
        return last_failure();
    }
    return {};
}

Status TcpConnection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // May take only part of the bytes: if 4 of 10 go out, the loop goes on with the other 6.
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, where SIGPIPE would by default end
        // the process.
        ssize_t sent = ::send(fd_of(m_socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_failure();
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<std::size_t> TcpConnection::receive_some(char *buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::recv(fd_of(m_socket), buffer, size, 0);
        if (got >= 0) {
            // Zero means that the peer has finished sending, or that `size` was zero.
            return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) {
            continue;
        }
        // The socket is blocking, so "would block" can only mean the receive time-out ran
        // out; say so in the words Windows uses for the same event.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return os_failure(ETIMEDOUT);
        }
        return last_failure();
    }
}

// Appends to `out` until the peer ends its stream. On failure, a receive time-out included, the
// bytes received so far stay in `out`.
Status TcpConnection::receive_to_end(std::string &out) {
    char buffer[16384];
    for (;;) {
        auto got = receive_some(buffer, sizeof buffer);
        if (!got) {
            return std::move(got).take_error();
        }
        if (*got == 0) {
            return {};
        }
        out.append(buffer, *got);
    }
}

void TcpConnection::shutdown_send() {
    // Closes only the sending half: the peer sees the end of the stream, while replies can still
    // be received.
    if (m_socket != invalid_socket) {
        ::shutdown(fd_of(m_socket), SHUT_WR);
    }
}

Result<TcpConnection> tcp_connect(const Ipv4Endpoint &to, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Non-blocking, so connect returns at once and wait_for can enforce the deadline.
    FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return last_failure();
    }
    const sockaddr_in address = to_sockaddr(to);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // After EINTR the attempt carries on in the background just as after EINPROGRESS, so both
        // wait for the outcome and do not call connect again.
        if (errno != EINPROGRESS && errno != EINTR) {
            return last_failure();
        }
        auto ready = wait_for(fd.get(), POLLOUT, deadline);
        if (!ready) {
            return std::move(ready).take_error();
        }
        if (!*ready) {
            return os_failure(ETIMEDOUT);
        }
        int error = 0;
        socklen_t length = sizeof error;
        // Writable only means that the attempt has ended. SO_ERROR holds the outcome: 0 when
        // connected, or a code such as ECONNREFUSED.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return last_failure();
        }
        if (error != 0) {
            return os_failure(error);
        }
    }
    // The other methods rely on a blocking socket: receive_some reads EAGAIN as an expired
    // time-out, and send_all would fail on it.
    if (auto blocking = set_blocking(fd.get(), true); !blocking) {
        return std::move(blocking).take_error();
    }
    return TcpConnection(socket_of(fd.release()));
}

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
    FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return last_failure();
    }
    // Allows binding while old connections on the port are still in TIME_WAIT, as after a restart.
    int reuse = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address = to_sockaddr(at);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return last_failure();
    }
    if (::listen(fd.get(), backlog) != 0) {
        return last_failure();
    }
    socklen_t length = sizeof address;
    // For port 0 the system picks a free port, so the real number is read back for m_port.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return last_failure();
    }
    TcpListener listener;
    listener.m_port = ntohs(address.sin_port);
    listener.m_socket = socket_of(fd.release());
    return listener;
}

// An empty optional means that no connection came within `wait`, which is not an error.
Result<std::optional<TcpConnection>> TcpListener::accept(std::chrono::milliseconds wait) {
    auto ready = wait_for(fd_of(m_socket), POLLIN, Clock::now() + wait);
    if (!ready) {
        return std::move(ready).take_error();
    }
    if (!*ready) {
        return std::optional<TcpConnection>();
    }
    for (;;) {
        // Sets close-on-exec in the same step, leaving no gap in which another thread could start
        // a child that inherits the socket.
        int fd = ::accept4(fd_of(m_socket), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return std::optional<TcpConnection>(TcpConnection(socket_of(fd)));
        }
        if (errno != EINTR) {
            return last_failure();
        }
    }
}

Result<Ipv4Endpoint> udp_local_endpoint_towards(const Ipv4Endpoint &remote) {
    FdGuard fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return last_failure();
    }
    sockaddr_in any = to_sockaddr(Ipv4Endpoint{0, 0});
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) {
        return last_failure();
    }
    const sockaddr_in target = to_sockaddr(remote);
    // Connecting a UDP socket sends nothing; it makes the system choose a route, and getsockname
    // then shows the local address for it. The socket closes on return, so the port in the result
    // is no longer held.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0) {
        return last_failure();
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        return last_failure();
    }
    return from_sockaddr(local);
}

} // namespace orlo::platform::net
