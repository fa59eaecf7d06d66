/*
 * The Winsock side of the held sockets: it starts Winsock on first use, then binds and, for TCP,
 * listens as the POSIX side does. A HeldSocket owns one SOCKET and closes it when destroyed,
 * unless it was moved from. Arranging a closing connection is not supported here and gives an
 * empty result.
 */
#include "support/held_socket.h"

#include "platform/env.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <utility>

namespace orlo::test {
namespace {

bool winsock_ready() {
    // A function-local static is initialised once, even with several threads calling, so the
    // start-up runs a single time and a failure is remembered, not retried.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

} // namespace

std::optional<HeldSocket> HeldSocket::open(platform::Transport transport, HeldAddress address,
                                           std::uint16_t port, bool reuse_address) {
    if (!winsock_ready()) {
        return std::nullopt;
    }
    const bool v6 = address == HeldAddress::ipv6_any;
    const bool tcp = transport == platform::Transport::tcp;
    // The no-inherit flag keeps child processes of the test from holding the port through a copied
    // handle.
    SOCKET s =
        ::WSASocketW(v6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM,
                     tcp ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return std::nullopt;
    }
    BOOL on = TRUE;
    // On Windows this option also lets a bind succeed on a port that another socket is actively
    // using, which is more than it permits on POSIX systems.
    if (reuse_address) {
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
    }
    sockaddr_storage storage{};
    int length = 0;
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
    // getsockname comes last because it replaces the requested address with the bound one,
    // including the port chosen for port 0.
    if (::bind(s, reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
        (tcp && ::listen(s, 4) != 0) ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        ::closesocket(s);
        return std::nullopt;
    }
    const std::uint16_t bound = v6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    return HeldSocket(static_cast<std::uintptr_t>(s), bound);
}

// The marker left in the source equals INVALID_SOCKET, so the moved-from object closes nothing.
HeldSocket::HeldSocket(HeldSocket &&other) noexcept
    : m_socket(std::exchange(other.m_socket, ~std::uintptr_t{0})), m_port(other.m_port) {}

HeldSocket::~HeldSocket() {
    if (m_socket != ~std::uintptr_t{0}) {
        ::closesocket(static_cast<SOCKET>(m_socket));
    }
}

std::optional<std::uint16_t> leave_closing_connection_on(std::uint16_t) {
    // Only the POSIX probes need this case.
    return std::nullopt;
}

std::string held_by_this_process() {
    // ntdll.dll is loaded in every Windows process, so its handle is available without loading it,
    // and Wine's own copy is the one that exports this function.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        return {};
    }
    return " by " + platform::current_executable()->filename().string() + " (process " +
           std::to_string(platform::process_id()) + ")";
}

} // namespace orlo::test
