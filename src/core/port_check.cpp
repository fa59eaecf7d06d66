/*
 * Lists the listeners that the settings ask for, probes them in list order and turns the first one
 * that is not free into an error message. The list order therefore decides which conflict is
 * reported when there are several.
 */
#include "core/port_check.h"

#include "platform/port_probe.h"

#include <optional>
#include <string>
#include <vector>

namespace orlo {
namespace {

struct Listener {
    const char *label;
    std::optional<std::uint16_t> port;
    platform::Transport transport;
    platform::ListenAddress address;
};

// Text that does not parse becomes an empty port, which the check passes over; the parser's own
// message is dropped here.
std::optional<std::uint16_t> listener_port(std::string_view text) {
    auto port = parse_listener_port("", text);
    return port ? std::optional<std::uint16_t>(port->number) : std::nullopt;
}

std::optional<std::uint16_t> control_api_port(std::string_view text) {
    auto port = parse_control_api_port(text);
    return port ? std::optional<std::uint16_t>(*port) : std::nullopt;
}

} // namespace

Status check_listener_ports(const ServerSettings &settings) {
    using platform::ListenAddress;
    using platform::Transport;
    const auto webrtc = listener_port(settings.webrtcPort);
    // TCP and UDP port numbers are separate, so the same WebRTC number is probed once for each: it
    // can be free on one and taken on the other.
    const std::vector<Listener> listeners = {
        {"WHIP/WebRTC", webrtc, Transport::tcp, ListenAddress::all_interfaces},
        {"WHIP/WebRTC", webrtc, Transport::udp, ListenAddress::all_interfaces},
        {"playback", listener_port(settings.playbackPort), Transport::tcp,
         ListenAddress::all_interfaces},
        {"Control API", control_api_port(settings.controlApiPort), Transport::tcp,
         ListenAddress::loopback},
    };
    for (const Listener &listener : listeners) {
        if (!listener.port) {
            continue;
        }
        const auto state =
            platform::port_state(listener.transport, listener.address, *listener.port);
        if (state == platform::PortState::free) {
            continue;
        }
        const std::string port =
            std::string(listener.label) + " port " + std::to_string(*listener.port);
        if (state == platform::PortState::reserved) {
            return make_error(port + " is reserved by the system; choose another port");
        }
        std::string message = port + " is already in use";
        // Naming the holder is a bonus: when the lookup gives nothing, the message simply ends
        // after "already in use".
        if (auto holder = platform::port_holder(listener.transport, *listener.port)) {
            message +=
                " by " + holder->program + " (process " + std::to_string(holder->process_id) + ")";
        }
        return make_error(std::move(message));
    }
    return {};
}

} // namespace orlo
