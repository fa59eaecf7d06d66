/*
 * Declares the baseline's status query together with its two halves, building the request and
 * reading the answer; media_status() puts the connection between them, while the halves themselves
 * touch neither network nor process state.
 */
#pragma once

#include "common/result.h"
#include "core/state.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orlo::baseline {

// The three-member status of the benchmark's baseline.
struct MediaStatus {
    bool available = false;
    bool receiving = false;
    std::uint64_t live_viewer_count = 0;

    nlohmann::ordered_json to_json() const;
};

Result<MediaStatus> media_status(ProcessState &state, std::string_view authorization);
std::string control_api_request(std::string_view authorization);
Result<MediaStatus> read_control_api_answer(std::string_view answer);

} // namespace orlo::baseline
