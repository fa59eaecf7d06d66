#pragma once

#include "common/result.h"
#include "core/settings.h"

namespace orlo {

// Looks, before a start, whether another program holds a listener MediaMTX will open with
// these (already validated) settings, where it will open it: the WHIP/WebRTC port on TCP and
// UDP and the playback port on every interface, the control API on 127.0.0.1. Fails with the
// first one taken: "WHIP/WebRTC port 8889 is already in use", "playback port 9996 ...",
// "Control API port 10097 ...", followed by " by <program> (process <pid>)" when the system
// names the holder; "WHIP/WebRTC port 8889 is reserved by the system; choose another port" for
// a port in a range the system keeps for itself. Holds no port once it returns.
Status check_listener_ports(const ServerSettings &settings);

} // namespace orlo
