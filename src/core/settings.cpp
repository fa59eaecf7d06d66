#include "core/settings.h"

#include "common/utf8_path.h"
#include "core/json_decode.h"
#include "platform/env.h"
#include "platform/paths.h"

#include <limits>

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

std::optional<std::uint64_t> parse_decimal_integer(std::string_view text, std::uint64_t max) {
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
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) {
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
    if (*gigabytes > std::numeric_limits<std::uint64_t>::max() / bytes_per_gigabyte) {
        return make_error("Recording storage limit is too large");
    }
    return *gigabytes * bytes_per_gigabyte;
}

namespace {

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
        while (!rest.empty() && is_separator(rest.front())) {
            rest.remove_prefix(1);
        }
        // "~" alone is the home directory itself, without a trailing separator.
        path = rest.empty() ? std::move(*home) : platform::join_path(*home, path_from_utf8(rest));
    } else {
        path = path_from_utf8(text);
    }
    if (platform::is_absolute_path(path)) {
        return path;
    }
    auto cwd = platform::current_directory();
    if (!cwd) {
        return make_error("Could not resolve output directory: " + cwd.error());
    }
    return path.empty() ? std::move(*cwd) : platform::join_path(*cwd, path);
}

} // namespace orlo
