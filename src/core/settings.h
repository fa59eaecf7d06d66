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

// The recordings directory as an absolute path: "~", "~/..." and "~\..." under the home
// directory, anything else taken as typed and, unless absolute, joined onto the working
// directory. Nothing is normalised and nothing is checked on disk. Any thread.
Result<std::filesystem::path> resolve_output_directory(std::string_view text);

} // namespace orlo
