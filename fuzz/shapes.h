/*
 * Checks JSON values against fixed shapes. The small predicates test single values, has_members
 * combines them into an ordered object check, and is_media_status nests that check and adds a rule
 * that ties members together.
 */
#pragma once

// What the page is promised about the JSON it gets: members, their order and their types.

#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

namespace orlo::fuzz {

using Json = nlohmann::ordered_json;
using Check = bool (*)(const Json &);

// Whether `value` is an object with exactly these members, in this order, each passing its
// check.
inline bool has_members(const Json &value,
                        std::initializer_list<std::pair<const char *, Check>> members) {
    // Equal sizes keep the iterator below from running past the end, and rule out extra members
    // after the listed ones.
    if (!value.is_object() || value.size() != members.size()) {
        return false;
    }
    // ordered_json iterates in insertion order, so the same members in another order fail.
    auto member = value.begin();
    for (const auto &[name, check] : members) {
        if (member.key() != name || !check(*member)) {
            return false;
        }
        ++member;
    }
    return true;
}

inline bool is_bool(const Json &value) { return value.is_boolean(); }
// Tests the stored type, not the sign: a value built from a signed int fails even when it is 5.
inline bool is_count(const Json &value) { return value.is_number_unsigned(); }
inline bool is_count_or_null(const Json &value) {
    return value.is_null() || value.is_number_unsigned();
}
inline bool is_text(const Json &value) { return value.is_string(); }
inline bool is_seconds_or_null(const Json &value) {
    return value.is_null() ||
           (value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() >= 0.0);
}

// media_status's answer: the stream's health only while video arrives.
inline bool is_media_status(const Json &value) {
    // Without captures these lambdas convert to the plain function pointer that Check is.
    const auto is_video = [](const Json &video) {
        return video.is_null() || has_members(video, {{"codec", is_text},
                                                      {"width", is_count_or_null},
                                                      {"height", is_count_or_null}});
    };
    const auto is_audio = [](const Json &audio) {
        return audio.is_null() || has_members(audio, {{"codec", is_text}});
    };
    if (!has_members(value, {{"available", is_bool},
                             {"receiving", is_bool},
                             {"liveViewerCount", is_count},
                             {"bitrate", is_count_or_null},
                             {"video", is_video},
                             {"audio", is_audio},
                             {"onlineSeconds", is_count_or_null},
                             {"framesInError", is_count_or_null}})) {
        return false;
    }
    // Reading by key on a const value needs the key to exist, which has_members has just
    // established.
    if (value["receiving"].get<bool>()) {
        return true;
    }
    // Without video these five must be null, while "available" and "liveViewerCount" stay free.
    for (const char *health : {"bitrate", "video", "audio", "onlineSeconds", "framesInError"}) {
        if (!value[health].is_null()) {
            return false;
        }
    }
    return true;
}

} // namespace orlo::fuzz
