#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_mediamtx {

// The part of YAML that MediaMTX configuration files use: block maps and lists by
// indentation, "- " items (also at the indentation of their key), plain, single- and
// double-quoted scalars, flow lists and the empty flow map, and comments.
struct Node {
    enum class Kind { null, scalar, map, list };
    Kind kind = Kind::null;
    std::string scalar;
    std::vector<std::pair<std::string, Node>> map;
    std::vector<Node> list;

    // The member `key` of a map, or nothing.
    const Node *find(const std::string &key) const;
};

struct ParseResult {
    std::optional<Node> root;
    std::string error; // set when root is empty
};

ParseResult parse_yaml(const std::string &text);

} // namespace fake_mediamtx
