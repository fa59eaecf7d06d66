#include "core/connection.h"

namespace orlo {

std::string local_address_towards(const platform::net::Ipv4Endpoint &remote) {
    auto local = platform::net::udp_local_endpoint_towards(remote);
    if (!local) {
        return "127.0.0.1";
    }
    return local->address_text();
}

std::string connection_ip() {
    // A public resolver's address on port 80. Connecting a UDP socket only makes the system
    // pick the route and the local address; no packet leaves the machine.
    return local_address_towards(platform::net::Ipv4Endpoint{0x08080808U, 80});
}

} // namespace orlo
