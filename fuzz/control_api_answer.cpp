// The control API answer reader on hostile answers, chunked bodies included. Input: the whole
// answer as it would arrive up to the end of the connection.

#include "core/media_status.h"
#include "shapes.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char *>(data), size);
    auto path = orlo::read_control_api_answer(answer);
    if (!path) {
        // One line for the log: the status line is cut at its first line feed.
        const std::string &error = path.error();
        require(error.rfind("MediaMTX API returned ", 0) == 0 ||
                error.rfind("Could not decode MediaMTX API response: ", 0) == 0);
        require(error.find('\n') == std::string::npos);
        return 0;
    }
    // Only a 200 or a 404 is understood; a 404 says nothing arrives.
    require(answer.find("\r\n\r\n") != std::string_view::npos);
    const std::string_view status_line = answer.substr(0, 12);
    require(status_line == "HTTP/1.1 200" || status_line == "HTTP/1.1 404");
    require((status_line == "HTTP/1.1 404") == !path->has_value());

    // Twice, as two polls a second apart would see it.
    orlo::BitrateMeter meter;
    const auto now = std::chrono::steady_clock::now();
    const auto wall_now = std::chrono::system_clock::now();
    for (const auto later : {std::chrono::seconds(0), std::chrono::seconds(1)}) {
        const orlo::MediaStatus status =
            orlo::media_status_of(*path, &meter, now + later, wall_now + later);
        require(status.available);
        if (!status.receiving) {
            require(!status.bitrate && !status.video && !status.audio && !status.online_seconds &&
                    !status.frames_in_error);
        }
        if (status_line == "HTTP/1.1 404") {
            require(!status.receiving && status.live_viewer_count == 0);
        }
        // The page gets it as JSON of a fixed shape, saying what the status says.
        const nlohmann::ordered_json json = status.to_json();
        require(orlo::fuzz::is_media_status(json));
        require(json["available"] == status.available && json["receiving"] == status.receiving &&
                json["liveViewerCount"] == status.live_viewer_count);
    }
    return 0;
}
