/*
 * Turns settings that arrive as text into checked values. The decoders make structs of strings
 * from JSON, small parsers each check one field and return a value or a message for the user, and
 * validate_server_settings() runs them in a fixed order and stops at the first failure. Ports and
 * the storage limit share parse_decimal_integer(), so one rule decides which numbers are accepted.
 * Nothing is remembered between calls, and the one lasting effect is the recordings directory
 * created at the end of validation.
 */
#include "core/settings.h"

#include "common/utf8_path.h"
#include "core/base64.h"
#include "core/json_decode.h"
#include "core/utf8.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

#include <array>
#include <limits>

namespace orlo {

RunningSettings RunningSettings::from(const ServerSettings &settings) {
    // Filled by position: the six members are all strings, so reordering them in the struct would
    // still compile but put values under the wrong names.
    return RunningSettings{settings.webrtcPort,         settings.playbackPort,
                           settings.controlApiPort,     settings.outputDirectory,
                           settings.retentionGigabytes, settings.recordSegmentDuration};
}

nlohmann::ordered_json RunningSettings::to_json() const {
    // ordered_json writes keys in the order they were added, where plain json would sort them, so
    // the assignments below fix the order of the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["webrtcPort"] = webrtcPort;
    out["playbackPort"] = playbackPort;
    out["controlApiPort"] = controlApiPort;
    out["outputDirectory"] = outputDirectory;
    out["retentionGigabytes"] = retentionGigabytes;
    out["recordSegmentDuration"] = recordSegmentDuration;
    return out;
}

Result<ServerSettings> decode_server_settings(const nlohmann::json &value) {
    // The decoded strings are moved into the struct by position, f[0] being the first name here,
    // so this list must match the member order of ServerSettings.
    static constexpr std::array<const char *, 8> names = {
        "webrtcPort",         "playbackPort",          "controlApiPort", "outputDirectory",
        "retentionGigabytes", "recordSegmentDuration", "webAuth",        "extensionAuth"};
    auto fields = json_decode::string_record(value, names, "struct ServerSettings");
    if (!fields) {
        return std::move(fields).take_error();
    }
    auto &f = *fields;
    return ServerSettings{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]),
                          std::move(f[4]), std::move(f[5]), std::move(f[6]), std::move(f[7])};
}

Result<StorageSettings> decode_storage_settings(const nlohmann::json &value) {
    static constexpr std::array<const char *, 2> names = {"outputDirectory", "retentionGigabytes"};
    auto fields = json_decode::string_record(value, names, "struct StorageSettings");
    if (!fields) {
        return std::move(fields).take_error();
    }
    return StorageSettings{std::move((*fields)[0]), std::move((*fields)[1])};
}

std::optional<std::uint64_t> parse_decimal_integer(std::string_view text, std::uint64_t max) {
    // Only one sign is taken off: "+" alone is then empty, and "++5" fails at the digit check.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // With max 65535 and a value of 6553, the digit 5 passes because (65535 - 5) / 10 is 6553,
        // while 6 fails because it gives 6552. The test digit > max decides only when max is below
        // 9.
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit <= max, asked without letting max - digit wrap below zero.
        if (digit > max || value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

Result<std::uint64_t> parse_retention_bytes(std::string_view text) {
    constexpr std::uint64_t bytes_per_gigabyte = 1'000'000'000;
    const auto gigabytes = parse_decimal_integer(text, std::numeric_limits<std::uint64_t>::max());
    if (!gigabytes) {
        return make_error("Recording storage limit must be a whole number of gigabytes");
    }
    if (*gigabytes == 0) {
        return make_error("Recording storage limit must be at least 1 GB");
    }
    // Tested before multiplying, since unsigned overflow would wrap silently to a smaller limit.
    // The largest number of gigabytes accepted is 18446744073.
    if (*gigabytes > std::numeric_limits<std::uint64_t>::max() / bytes_per_gigabyte) {
        return make_error("Recording storage limit is too large");
    }
    return *gigabytes * bytes_per_gigabyte;
}

Result<std::string> parse_segment_duration(std::string_view text) {
    static constexpr std::array<std::string_view, 5> durations = {"5m", "10m", "20m", "30m", "1h"};
    for (std::string_view duration : durations) {
        // The match is exact, so "60m", "05m" and "5M" are refused.
        if (text == duration) {
            return std::string(duration);
        }
    }
    return make_error("Recording segment duration must be 5m, 10m, 20m, 30m, or 1h");
}

namespace {

// The bound passed as max makes numbers above 65535 fail while parsing, so the cast below cannot
// lose bits; 0 passes that bound and is refused here.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    const auto port = parse_decimal_integer(text, std::numeric_limits<std::uint16_t>::max());
    if (!port || *port == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*port);
}

} // namespace

Result<std::uint16_t> parse_control_api_port(std::string_view text) {
    const auto port = parse_port(text);
    if (!port) {
        return make_error("Control API port must be between 1 and 65535");
    }
    return *port;
}

Result<ListenerPort> parse_listener_port(std::string_view label, std::string_view text) {
    const auto port = parse_port(text);
    if (!port) {
        return make_error(std::string(label) + " port must be between 1 and 65535");
    }
    return ListenerPort{*port, std::string(text)};
}

Result<Credentials> parse_authorization_key(std::string_view text) {
    constexpr std::string_view scheme = "Basic ";
    // A text shorter than the scheme gives a shorter piece and fails the comparison, so the
    // substr() below starts within the text. The comparison is case-sensitive: "basic " is
    // refused.
    if (text.substr(0, scheme.size()) != scheme) {
        return make_error("Authorization keys must use the Basic scheme");
    }
    auto decoded = decode_base64_strict(text.substr(scheme.size()));
    if (!decoded) {
        return make_error("Authorization key is not valid base64");
    }
    if (!is_valid_utf8(*decoded)) {
        return make_error("Authorization key is not valid UTF-8");
    }
    const auto colon = decoded->find(':');
    // Without this check npos + 1 would wrap to 0 and both parts would be the whole text.
    // Splitting at the first colon turns "user:a:b" into the user "user" and the password "a:b".
    if (colon == std::string::npos) {
        return make_error("Authorization key must contain a username and password");
    }
    Credentials credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
    // These characters would end a quoted value or a line in the configuration file.
    const auto unusable = [](const std::string &part) {
        return part.empty() || part.find_first_of("\n\r\"") != std::string::npos;
    };
    if (unusable(credentials.user) || unusable(credentials.password)) {
        return make_error("Authorization key contains invalid credentials");
    }
    return credentials;
}

namespace {

// Both separators count on every platform, so "~\videos" is a path under the home directory
// everywhere.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// "~" alone or followed by a separator; "~name" is an ordinary relative path.
bool is_home_form(std::string_view text) {
    return !text.empty() && text.front() == '~' && (text.size() == 1 || is_separator(text[1]));
}

} // namespace

Result<std::filesystem::path> resolve_output_directory(std::string_view text) {
    std::filesystem::path path;
    if (is_home_form(text)) {
        auto home = platform::home_directory();
        if (!home) {
            return make_error("Could not determine the home directory");
        }
        std::string_view rest = text.substr(1);
        // Every leading separator goes, so "~//videos" leaves "videos" and "~/" leaves nothing.
        while (!rest.empty() && is_separator(rest.front())) {
            rest.remove_prefix(1);
        }
        // "~" alone is the home directory itself, without a trailing separator.
        path = rest.empty() ? std::move(*home) : platform::join_path(*home, path_from_utf8(rest));
    } else {
        path = path_from_utf8(text);
    }
    constexpr std::string_view unresolved = "Could not resolve output directory: ";
    if (!platform::is_absolute_path(path)) {
        auto cwd = platform::current_directory();
        if (!cwd) {
            return make_error(std::string(unresolved) + cwd.error());
        }
        // An empty path means the working directory itself, so there is nothing to join.
        path = path.empty() ? std::move(*cwd) : platform::join_path(*cwd, path);
    }
    // A NUL would cut the path short wherever the system reads it; refuse it here, before
    // anything is created, listed or deleted under it.
    if (Status usable = platform::check_path(path); !usable) {
        return make_error(std::string(unresolved) + usable.error());
    }
    return path;
}

Result<ValidatedSettings> validate_server_settings(const ServerSettings &settings) {
    ValidatedSettings out;
    auto retention = parse_retention_bytes(settings.retentionGigabytes);
    if (!retention) {
        return std::move(retention).take_error();
    }
    out.retention_bytes = *retention;

    auto duration = parse_segment_duration(settings.recordSegmentDuration);
    if (!duration) {
        return std::move(duration).take_error();
    }
    out.segment_duration = std::move(*duration);

    auto control = parse_control_api_port(settings.controlApiPort);
    if (!control) {
        return std::move(control).take_error();
    }
    out.control_api_port = *control;

    // Ports are compared as numbers, so "08889" and "8889" clash.
    auto webrtc = parse_listener_port("WHIP/WebRTC", settings.webrtcPort);
    if (!webrtc) {
        return std::move(webrtc).take_error();
    }
    if (webrtc->number == out.control_api_port) {
        return make_error("WHIP/WebRTC port conflicts with another MediaMTX listener");
    }
    out.webrtc_port = std::move(*webrtc);

    auto playback = parse_listener_port("playback", settings.playbackPort);
    if (!playback) {
        return std::move(playback).take_error();
    }
    // Together with the WHIP/WebRTC check above this covers all three pairs of ports, as each port
    // is compared with those already accepted.
    if (playback->number == out.webrtc_port.number || playback->number == out.control_api_port) {
        return make_error("playback port conflicts with another MediaMTX listener");
    }
    out.playback_port = std::move(*playback);

    auto directory = resolve_output_directory(settings.outputDirectory);
    if (!directory) {
        return std::move(directory).take_error();
    }
    // Comes last and is the only step that changes the disk, so a wrong port or limit leaves no
    // new folder behind.
    if (auto created = platform::create_directory_tree(*directory); !created) {
        return make_error("Could not create output directory: " + created.error());
    }
    out.recordings_directory = std::move(*directory);
    return out;
}

} // namespace orlo
