/*
 * Decides on Windows whether a port is free, held or reserved, and names the process behind it. An
 * exclusive probe socket is bound first; only when that is refused are the system's owner tables
 * consulted, and port_verdict combines the two answers. The same table search, owner_pid, serves
 * port_holder, which turns the process id into a program name. Threads share the one-time Winsock
 * start and a replaceable table lookup kept behind a mutex.
 */
#include "platform/port_probe.h"

#include "platform/win32_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <windows.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace orlo::platform {
namespace {

// The static is initialised once, even with several threads arriving together. A failure is
// remembered too, so later probes do not try again.
bool winsock_ready() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Closes a socket on every path.
class SocketGuard {
  public:
    explicit SocketGuard(SOCKET handle) : m_handle(handle) {}
    SocketGuard(const SocketGuard &) = delete;
    SocketGuard &operator=(const SocketGuard &) = delete;
    ~SocketGuard() {
        if (m_handle != INVALID_SOCKET) {
            ::closesocket(m_handle);
        }
    }
    SOCKET get() const { return m_handle; }

  private:
    // SOCKET is unsigned, so failure is recognised by comparing with INVALID_SOCKET, not by a
    // negative value.
    SOCKET m_handle;
};

// Keeps apart only the two codes port_verdict can interpret. Others, such as an address family the
// system lacks, become none and end up as a free port.
BindRefusal refusal_of(int error) {
    switch (error) {
    case WSAEADDRINUSE:
        return BindRefusal::address_in_use;
    case WSAEACCES:
        // An exclusive bind over a socket that allows reuse, or into a reserved range.
        return BindRefusal::access_denied;
    default:
        return BindRefusal::none;
    }
}

// Binds (and for TCP listens) one exclusive probe socket; says how the system refused it. Any
// other failure of the probe counts as no refusal: the server itself will tell.
BindRefusal probe(int family, Transport transport, const sockaddr *address, int length) {
    if (!winsock_ready()) {
        return BindRefusal::none;
    }
    const int type = transport == Transport::tcp ? SOCK_STREAM : SOCK_DGRAM;
    const int protocol = transport == Transport::tcp ? IPPROTO_TCP : IPPROTO_UDP;
    SocketGuard socket(
        ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (socket.get() == INVALID_SOCKET) {
        return BindRefusal::none;
    }
    // The options have to be set before bind, which is where the system applies them.
    BOOL on = TRUE;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on),
                 sizeof on);
    if (family == AF_INET6) {
        // The IPv4 side is probed on its own.
        DWORD v6_only = 1;
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY,
                     reinterpret_cast<const char *>(&v6_only), sizeof v6_only);
    }
    if (::bind(socket.get(), address, length) != 0) {
        // The error is read before the guard's destructor runs, so closesocket cannot replace it.
        return refusal_of(::WSAGetLastError());
    }
    if (transport == Transport::tcp && ::listen(socket.get(), 1) != 0) {
        return refusal_of(::WSAGetLastError());
    }
    return BindRefusal::none;
}

BindRefusal probe_ipv4(Transport transport, std::uint32_t host_address, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host_address);
    return probe(AF_INET, transport, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

BindRefusal probe_ipv6_any(Transport transport, std::uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    return probe(AF_INET6, transport, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

// One of the system's owner tables, asked until the buffer is large enough.
template <typename Fetch> std::vector<unsigned char> owner_table(Fetch fetch) {
    // The table can grow between two calls, so each retry adds 1 KiB to the size the system asked
    // for, and the loop gives up after eight tries.
    std::vector<unsigned char> buffer(16 * 1024);
    for (int tries = 0; tries < 8; ++tries) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD status = fetch(buffer.data(), &size);
        if (status == NO_ERROR) {
            return buffer;
        }
        if (status != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        buffer.resize(size + 1024);
    }
    // Empty means unreadable. A successful answer is at least 16 KiB long even when the table has
    // no entries, which lets callers tell the two apart.
    return {};
}

// The tables hold the port in network order in the low 16 bits, and the upper bits may be
// uninitialised, hence the mask. Port 8080 (0x1F90) is stored as 0x901F.
std::uint16_t table_port(DWORD network_order) {
    return ntohs(static_cast<u_short>(network_order & 0xFFFFU));
}

// Returns the first entry's owner for the port. Table must be the structure the buffer was filled
// with, because the bytes are simply reinterpreted. An unreadable table and a missing entry both
// give nothing, so owner_pid reports readability separately.
template <typename Table>
std::optional<DWORD> owner_in(const std::vector<unsigned char> &buffer, std::uint16_t port) {
    if (buffer.empty()) {
        return std::nullopt;
    }
    const auto *table = reinterpret_cast<const Table *>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (table_port(table->table[i].dwLocalPort) == port) {
            return table->table[i].dwOwningPid;
        }
    }
    return std::nullopt;
}

// The owner of the port's TCP listener or UDP socket, in either family; `readable` tells
// whether any of the tables could be read at all.
std::optional<DWORD> owner_pid(Transport transport, std::uint16_t port, bool *readable = nullptr) {
    // Cleared once and afterwards only raised, so one readable family is enough.
    if (readable != nullptr) {
        *readable = false;
    }
    for (ULONG family : {AF_INET, AF_INET6}) {
        std::optional<DWORD> pid;
        if (transport == Transport::tcp) {
            // The listener class leaves out established connections and those in TIME_WAIT, which
            // the verdict must not count.
            auto buffer = owner_table([family](void *data, DWORD *size) {
                return ::GetExtendedTcpTable(data, size, FALSE, family,
                                             TCP_TABLE_OWNER_PID_LISTENER, 0);
            });
            if (readable != nullptr && !buffer.empty()) {
                *readable = true;
            }
            pid = family == AF_INET ? owner_in<MIB_TCPTABLE_OWNER_PID>(buffer, port)
                                    : owner_in<MIB_TCP6TABLE_OWNER_PID>(buffer, port);
        } else {
            auto buffer = owner_table([family](void *data, DWORD *size) {
                return ::GetExtendedUdpTable(data, size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
            });
            if (readable != nullptr && !buffer.empty()) {
                *readable = true;
            }
            pid = family == AF_INET ? owner_in<MIB_UDPTABLE_OWNER_PID>(buffer, port)
                                    : owner_in<MIB_UDP6TABLE_OWNER_PID>(buffer, port);
        }
        // An IPv4 owner ends the search before the IPv6 table is read.
        if (pid) {
            return pid;
        }
    }
    return std::nullopt;
}

std::string program_of(DWORD pid) {
    // This limited right is enough for the name query and is granted for more processes than full
    // query access.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return {};
    }
    std::wstring name(MAX_PATH, L'\0');
    // Goes in as the buffer's capacity and comes back as the number of characters written without
    // the terminator, which the resize below relies on.
    DWORD length = static_cast<DWORD>(name.size());
    const BOOL ok = ::QueryFullProcessImageNameW(process, 0, name.data(), &length);
    ::CloseHandle(process);
    if (!ok) {
        return {};
    }
    name.resize(length);
    return win32::utf8_from_wide(std::filesystem::path(name).filename().wstring());
}

std::mutex lookup_mutex;
PortTableLookup table_lookup;

std::optional<bool> listed_in_tables(Transport transport, std::uint16_t port) {
    // Copied under the lock but called outside it, so a lookup may take its time or even replace
    // itself without a deadlock.
    PortTableLookup lookup;
    {
        std::lock_guard lock(lookup_mutex);
        lookup = table_lookup;
    }
    if (lookup) {
        return lookup(transport, port);
    }
    bool readable = false;
    const bool listed = owner_pid(transport, port, &readable).has_value();
    // Nothing makes port_verdict keep the refusal's word, whereas false lets it answer free or
    // reserved.
    if (!readable) {
        return std::nullopt;
    }
    return listed;
}

// A successful bind needs no table, so the lookup is skipped then.
PortState verdict(BindRefusal refusal, Transport transport, std::uint16_t port) {
    if (refusal == BindRefusal::none) {
        return PortState::free;
    }
    return port_verdict(refusal, listed_in_tables(transport, port));
}

} // namespace

void set_port_table_lookup(PortTableLookup lookup) {
    std::lock_guard lock(lookup_mutex);
    table_lookup = std::move(lookup);
}

PortState port_state(Transport transport, ListenAddress address, std::uint16_t port) {
    if (address == ListenAddress::loopback) {
        return verdict(probe_ipv4(transport, INADDR_LOOPBACK, port), transport, port);
    }
    // A WSAEADDRINUSE with no listed owner comes out as free here, and the IPv6 probe still
    // follows; a WSAEACCES with none listed is reserved and ends the search.
    const PortState ipv4 = verdict(probe_ipv4(transport, INADDR_ANY, port), transport, port);
    if (ipv4 != PortState::free) {
        return ipv4;
    }
    return verdict(probe_ipv6_any(transport, port), transport, port);
}

// A reserved port answers false here, although no program could bind it; port_state tells the
// difference.
bool port_in_use(Transport transport, ListenAddress address, std::uint16_t port) {
    return port_state(transport, address, port) == PortState::in_use;
}

std::optional<PortHolder> port_holder(Transport transport, std::uint16_t port) {
    const auto pid = owner_pid(transport, port);
    // Id 0 is the system's idle process, not a program that could be named.
    if (!pid || *pid == 0) {
        return std::nullopt;
    }
    std::string program = program_of(*pid);
    // An owner whose name cannot be read is reported as no holder, even though its id is known.
    if (program.empty()) {
        return std::nullopt;
    }
    return PortHolder{program, *pid};
}

} // namespace orlo::platform
