#pragma once

#include "common/result.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orlo::json_decode {

// The reader's wording for a value of the wrong JSON type, e.g.
// "invalid type: integer `8889`, expected a string".
std::string invalid_type(const nlohmann::json &value, std::string_view expected);

Result<std::string> as_string(const nlohmann::json &value);
Result<bool> as_bool(const nlohmann::json &value);

// Decodes a record of string members given by name, in order: an object (other keys ignored,
// the first missing member reported) or an array of exactly N strings.
template <std::size_t N>
Result<std::array<std::string, N>> string_record(const nlohmann::json &value,
                                                 const std::array<const char *, N> &names,
                                                 std::string_view record_name) {
    std::array<std::string, N> out;
    if (value.is_object()) {
        for (std::size_t i = 0; i < N; ++i) {
            auto it = value.find(names[i]);
            if (it == value.end()) {
                return make_error(std::string("missing field `") + names[i] + "`");
            }
            auto text = as_string(*it);
            if (!text) {
                return std::move(text).take_error();
            }
            out[i] = std::move(*text);
        }
        return out;
    }
    if (value.is_array()) {
        if (value.size() != N) {
            return make_error("invalid length " + std::to_string(value.size()) + ", expected " +
                              std::string(record_name) + " with " + std::to_string(N) +
                              " elements");
        }
        for (std::size_t i = 0; i < N; ++i) {
            auto text = as_string(value[i]);
            if (!text) {
                return std::move(text).take_error();
            }
            out[i] = std::move(*text);
        }
        return out;
    }
    return make_error(invalid_type(value, record_name));
}

} // namespace orlo::json_decode
