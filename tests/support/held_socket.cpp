#include "support/held_socket.h"

#include <stdexcept>

namespace orlo::test {

std::vector<std::uint16_t> free_ports(std::size_t count) {
    std::vector<HeldSocket> held;
    std::vector<std::uint16_t> ports;
    // The system picks a TCP port; one whose UDP twin is taken stays held (and so is not
    // picked again) while the search goes on.
    for (int tries = 0; ports.size() < count && tries < 100; ++tries) {
        auto tcp = HeldSocket::open(platform::Transport::tcp, HeldAddress::ipv4_any);
        if (!tcp) {
            throw std::runtime_error("cannot open a listener on a free port");
        }
        auto udp = HeldSocket::open(platform::Transport::udp, HeldAddress::ipv4_any, tcp->port());
        if (udp) {
            ports.push_back(tcp->port());
            held.push_back(std::move(*udp));
        }
        held.push_back(std::move(*tcp));
    }
    if (ports.size() < count) {
        throw std::runtime_error("cannot find " + std::to_string(count) + " free ports");
    }
    return ports;
}

} // namespace orlo::test
