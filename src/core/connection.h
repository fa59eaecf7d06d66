#pragma once

#include "platform/net.h"

#include <string>

namespace orlo {

// The body of connection_ip: the local IPv4 address the system would use towards the
// internet, in dotted decimal without a port, or "127.0.0.1" when there is none (no route,
// no network). Sends nothing, never fails, takes no lock.
std::string connection_ip();

// The same question towards `remote`, with the same fall-back.
std::string local_address_towards(const platform::net::Ipv4Endpoint &remote);

} // namespace orlo
