#pragma once

#include "common/result.h"
#include "core/guarded.h"
#include "core/state.h"
#include "core/stream_health.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orlo {

// What the page shows about the stream path: whether a server answered, whether video arrives
// and how many viewers read it, and while it arrives, the stream's health: its bitrate, tracks,
// time online and frames the server could not decode. The health members are empty whenever
// nothing is received.
struct MediaStatus {
    bool available = false;
    bool receiving = false;
    std::uint64_t live_viewer_count = 0;
    std::optional<std::uint64_t> bitrate;
    std::optional<VideoTrack> video;
    std::optional<AudioTrack> audio;
    std::optional<std::uint64_t> online_seconds;
    std::optional<std::uint64_t> frames_in_error;

    // {"available", "receiving", "liveViewerCount", "bitrate", "video", "audio",
    // "onlineSeconds", "framesInError"}, in that order; empty members are null.
    nlohmann::ordered_json to_json() const;
};

// What a 200 answer of the control API says about the stream path. Only `online` and
// `readers` are checked strictly; the other members are taken when they have the expected
// type and are otherwise treated as absent.
struct MediaPathStatus {
    bool online = false;
    std::uint64_t readers = 0;
    std::optional<std::string> online_time;
    // `inboundBytes`, or the older `bytesReceived` when that is all the answer has.
    std::optional<std::uint64_t> inbound_bytes;
    std::optional<std::uint64_t> frames_in_error;
    std::optional<VideoTrack> video;
    std::optional<AudioTrack> audio;
};

// The body of media_status: asks the running MediaMTX's control API about the stream path with
// `authorization` as the Authorization header. Answers "not available" at once when no server
// runs. Takes the child and running-settings locks one after the other and holds neither
// during the network exchange; `meter` (which may be absent: no bitrate from the second answer
// of a session on) is locked only after the answer is read. Blocks for at most 2 s to connect
// plus 2 s per silent receive. Fails with one of the fixed error texts, causes appended after
// ": ".
Result<MediaStatus> media_status(ProcessState &state, std::string_view authorization,
                                 Guarded<BitrateMeter> *meter = nullptr,
                                 const StatusClock &clock = {});

// The request sent to the control API, byte for byte.
std::string control_api_request(std::string_view authorization);

// Reads a complete answer of the control API (everything up to the end of the connection):
// checks the text, splits head and body, and decodes a 200 body, undoing chunked transfer
// coding when the head declares it. Nothing for a 404: the path is not there.
Result<std::optional<MediaPathStatus>> read_control_api_answer(std::string_view answer);

// The status of a server that answered with `path` (nothing for a 404), at the moments given.
// Updates `meter` (when given) with the answer's byte count, or forgets its session when
// nothing is received.
MediaStatus media_status_of(const std::optional<MediaPathStatus> &path, BitrateMeter *meter,
                            std::chrono::steady_clock::time_point now,
                            std::chrono::system_clock::time_point wall_now);

// The second line of the tray's tool tip for a media_status outcome: "Live · 2.0 Mbit/s ·
// 2 viewers", "Online · not receiving", "Offline" without a server, and "Online · status
// unavailable" when the control API could not be asked.
std::string status_line(const Result<MediaStatus> &status);

} // namespace orlo
