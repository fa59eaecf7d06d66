#pragma once

#include "common/result.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orlo::test {

// One setting of a configuration: its key path ("pathDefaults.record",
// "authInternalUsers[].permissions[].action", "paths.orloms.source") and its scalar text,
// empty when block content follows.
struct YamlSetting {
    std::string path;
    std::string value;
    bool has_children = false;
};

// Reads the plain block style our configuration template uses: "key: value" mappings,
// "- key: value" sequences of mappings, "- scalar" items, flow lists such as "[basic]",
// comment and blank lines. Fails on anything else (tabs, CR, inline comments, anchors, a
// second document), so a surprise in the template shows up as a test failure.
Result<std::vector<YamlSetting>> read_simple_yaml(std::string_view text);

// The keys MediaMTX accepts, from a "section key type" list: section -> key -> type.
using MediaMtxKeys = std::map<std::string, std::map<std::string, std::string>>;
Result<MediaMtxKeys> read_mediamtx_keys(std::string_view list);

// Every problem MediaMTX's strict loader would have with these settings: an unknown key,
// a boolean that is not true/false, a bare number or malformed text where a duration is due,
// a list left empty (null). One line per problem.
std::vector<std::string> mediamtx_key_problems(const std::vector<YamlSetting> &settings,
                                               const MediaMtxKeys &keys);

} // namespace orlo::test
