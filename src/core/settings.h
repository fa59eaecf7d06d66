#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>
#include <string>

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

} // namespace orlo
