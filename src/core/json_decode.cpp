/*
 * Strict reading of single JSON values: as_string and as_bool accept one JSON type each and
 * convert nothing, and for a value of another type they fail with the text invalid_type builds
 * from what was found and what was wanted.
 */
#include "core/json_decode.h"

namespace orlo::json_decode {

std::string invalid_type(const nlohmann::json &value, std::string_view expected) {
    std::string found;
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        found = "null";
        break;
    case nlohmann::json::value_t::boolean:
        found = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        found = "integer `" + value.dump() + "`";
        break;
    case nlohmann::json::value_t::number_float:
        found = "floating point `" + value.dump() + "`";
        break;
    case nlohmann::json::value_t::string:
        // dump() adds the quotes and escapes itself, so the text abc is reported as string "abc".
        // It throws on text that is not valid UTF-8, so the value must hold checked text.
        found = "string " + value.dump();
        break;
    case nlohmann::json::value_t::array:
        found = "sequence";
        break;
    case nlohmann::json::value_t::object:
        found = "map";
        break;
    default:
        found = "value";
        break;
    }
    return "invalid type: " + found + ", expected " + std::string(expected);
}

Result<std::string> as_string(const nlohmann::json &value) {
    if (!value.is_string()) {
        return make_error(invalid_type(value, "a string"));
    }
    return value.get<std::string>();
}

Result<bool> as_bool(const nlohmann::json &value) {
    if (!value.is_boolean()) {
        return make_error(invalid_type(value, "a boolean"));
    }
    return value.get<bool>();
}

} // namespace orlo::json_decode
