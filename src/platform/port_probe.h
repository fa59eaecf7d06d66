#pragma once

#include <cstdint>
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

// A process holding a socket, by its program's file name and its process id.
struct PortHolder {
    std::string program;
    std::uint64_t process_id = 0;
};

// Who holds a socket of `transport` on `port` (a TCP listener, or any UDP socket), when the
// system lets this process see it; nothing otherwise. Any thread.
std::optional<PortHolder> port_holder(Transport transport, std::uint16_t port);

} // namespace orlo::platform
