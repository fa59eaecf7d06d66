#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orlo::platform {

enum class Transport { tcp, udp };

// Where a listener would be opened: every interface (IPv4 and, where the system has it, IPv6)
// or 127.0.0.1 alone.
enum class ListenAddress { all_interfaces, loopback };

// Whether another socket keeps a listener of `transport` from opening on `address` and
// `port` now. Probes the way a server opens its listeners and closes every probe before it
// answers, so nothing stays held. TCP probes allow address reuse on POSIX, so connections of
// an ended listener still waiting out their close do not count; on Windows they bind
// exclusively, so a listener that allows reuse is found all the same. Only the system's "in
// use" answer counts: any other failure of a probe answers false and leaves the verdict to
// the server itself. Any thread.
bool port_in_use(Transport transport, ListenAddress address, std::uint16_t port);

// What a probe found: the port is free, another socket holds it, or the system keeps it for
// itself (Windows reserves port ranges for Hyper-V and WinNAT, which no program may bind).
enum class PortState { free, in_use, reserved };

// As port_in_use, telling a port the system reserves apart from one another program holds.
PortState port_state(Transport transport, ListenAddress address, std::uint16_t port);

// How the system answered a probe's bind.
enum class BindRefusal { none, address_in_use, access_denied };

// A probe's verdict from its bind's refusal and whether the system's own tables list a TCP
// listener or a bound UDP socket on the port (nothing when the tables could not be read).
// Windows refuses an exclusive bind also while connections to the port linger in TIME_WAIT
// (after every poll of a local HTTP API, for up to four minutes), which no listener can be
// kept from: so a refusal counts only when a listener is listed. "Access denied" with nothing
// listed is a port range the system reserves. Unreadable tables keep the refusal's word.
constexpr PortState port_verdict(BindRefusal refusal, std::optional<bool> listed) {
    if (refusal == BindRefusal::none) {
        return PortState::free;
    }
    if (!listed.has_value() || *listed) {
        return PortState::in_use;
    }
    return refusal == BindRefusal::access_denied ? PortState::reserved : PortState::free;
}

// Stands in for the system's tables in the verdict above, for tests: answers whether a port
// is listed for a transport. Set nothing to ask the system again. Only Windows asks the
// tables; POSIX probes allow address reuse, which lingering connections do not refuse.
using PortTableLookup = std::function<std::optional<bool>(Transport, std::uint16_t)>;
void set_port_table_lookup(PortTableLookup lookup);

// A process holding a socket, by its program's file name and its process id.
struct PortHolder {
    std::string program;
    std::uint64_t process_id = 0;
};

// Who holds a socket of `transport` on `port` (a TCP listener, or any UDP socket), when the
// system lets this process see it; nothing otherwise. Any thread.
std::optional<PortHolder> port_holder(Transport transport, std::uint16_t port);

} // namespace orlo::platform
