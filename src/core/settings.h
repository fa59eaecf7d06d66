#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orlo {

// The argument `settings` of start_server: every member exactly as the page's input holds it.
struct ServerSettings {
    std::string webrtcPort;
    std::string playbackPort;
    std::string controlApiPort;
    std::string outputDirectory;
    std::string retentionGigabytes;
    std::string recordSegmentDuration;
    std::string webAuth;
    std::string extensionAuth;
};

// The argument `settings` of storage_status and update_storage_manager.
struct StorageSettings {
    std::string outputDirectory;
    std::string retentionGigabytes;
};

// The first six members of ServerSettings, kept while the server runs. The keys never are.
struct RunningSettings {
    std::string webrtcPort;
    std::string playbackPort;
    std::string controlApiPort;
    std::string outputDirectory;
    std::string retentionGigabytes;
    std::string recordSegmentDuration;

    static RunningSettings from(const ServerSettings &settings);
    // Members in their fixed order; the page compares this text with its own form.
    nlohmann::ordered_json to_json() const;
};

// Decoders of the bridge: an object with string members (other keys ignored, the first
// missing member in order reported) or an array of exactly that many strings. The error is
// the reader's message, e.g. "missing field `webrtcPort`".
Result<ServerSettings> decode_server_settings(const nlohmann::json &value);
Result<StorageSettings> decode_storage_settings(const nlohmann::json &value);

// Reads an unsigned decimal integer no larger than `max`: one optional leading "+", then ASCII
// digits only (leading zeros allowed), nothing trimmed. Nothing when the text breaks the rule
// or the number exceeds `max`.
std::optional<std::uint64_t> parse_decimal_integer(std::string_view text, std::uint64_t max);

// The recording storage limit in bytes (decimal gigabytes, at least one), or the message for
// the page.
Result<std::uint64_t> parse_retention_bytes(std::string_view text);

// The segment duration: the text itself when it is exactly one of "5m", "10m", "20m", "30m",
// "1h", or the message for the page.
Result<std::string> parse_segment_duration(std::string_view text);

// The control API port, 1 to 65535, or "Control API port must be between 1 and 65535".
Result<std::uint16_t> parse_control_api_port(std::string_view text);

// A listener port: its number, and the text as received, which is what the configuration
// carries ("+8889" stays "+8889").
struct ListenerPort {
    std::uint16_t number = 0;
    std::string text;
};

// A listener port, 1 to 65535, or `label` + " port must be between 1 and 65535".
Result<ListenerPort> parse_listener_port(std::string_view label, std::string_view text);

// User name and password carried by an authorization key.
struct Credentials {
    std::string user;
    std::string password;
};

// Reads "Basic " + canonical Base64 of "user:password" (the password may contain ":"). Fails
// with the page's message for a wrong scheme, bad Base64, bad UTF-8, no ":", or an empty part
// or one holding a line feed, carriage return or double quote. The messages never say which
// key failed.
Result<Credentials> parse_authorization_key(std::string_view text);

// The recordings directory as an absolute path: "~", "~/..." and "~\..." under the home
// directory, anything else taken as typed and, unless absolute, joined onto the working
// directory. Nothing is normalised and nothing is checked on disk. A text holding a NUL fails
// with "Could not resolve output directory: " + the system's invalid-argument text. Any thread.
Result<std::filesystem::path> resolve_output_directory(std::string_view text);

// What start_server derives from ServerSettings before rendering the configuration.
struct ValidatedSettings {
    std::uint64_t retention_bytes = 0;
    std::string segment_duration;
    std::uint16_t control_api_port = 0;
    ListenerPort webrtc_port;
    ListenerPort playback_port;
    std::filesystem::path recordings_directory;
};

// Validates in start_server's fixed order, so that the same message wins when several fields
// are wrong: storage limit, segment duration, control API port, WHIP/WebRTC port (and its
// clash with the control API port), playback port (and its clashes), recordings directory.
// Then creates the recordings directory with its parents; that directory stays even when a
// later step fails. The authorization keys are not looked at here: they are read while the
// configuration is rendered.
Result<ValidatedSettings> validate_server_settings(const ServerSettings &settings);

} // namespace orlo
