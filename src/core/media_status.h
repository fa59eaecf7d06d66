#pragma once

#include "common/result.h"
#include "core/state.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orlo {

// What the page shows about the stream path: whether a server answered, whether video arrives
// and how many viewers read it.
struct MediaStatus {
    bool available = false;
    bool receiving = false;
    std::uint64_t live_viewer_count = 0;

    // {"available", "receiving", "liveViewerCount"}, in that order.
    nlohmann::ordered_json to_json() const;
};

// The body of media_status: asks the running MediaMTX's control API about the stream path with
// `authorization` as the Authorization header. Answers "not available" at once when no server
// runs. Takes the child and running-settings locks one after the other and holds neither
// during the network exchange. Blocks for at most 2 s to connect plus 2 s per silent receive.
// Fails with one of the fixed error texts, causes appended after ": ".
Result<MediaStatus> media_status(ProcessState &state, std::string_view authorization);

// The request sent to the control API, byte for byte.
std::string control_api_request(std::string_view authorization);

// Reads a complete answer of the control API (everything up to the end of the connection):
// checks the text, splits head and body, and decodes a 200 body, undoing chunked transfer
// coding when the head declares it.
Result<MediaStatus> read_control_api_answer(std::string_view answer);

} // namespace orlo
