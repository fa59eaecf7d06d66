#include "core/settings.h"

#include "core/json_decode.h"

namespace orlo {

RunningSettings RunningSettings::from(const ServerSettings &settings) {
    return RunningSettings{settings.webrtcPort,         settings.playbackPort,
                           settings.controlApiPort,     settings.outputDirectory,
                           settings.retentionGigabytes, settings.recordSegmentDuration};
}

nlohmann::ordered_json RunningSettings::to_json() const {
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

} // namespace orlo
