/*
 * Reads a small subset of YAML into a flat list of settings in document order and checks that list
 * against a table of known keys. The reader walks the text line by line with a stack of open
 * blocks, and the indentation decides which block a line belongs to. Each setting gets a dotted
 * path in which [] stands for a list element, so elements of one list share the same paths. The
 * checker splits such a path into parent and key, turns the parent into a section name and looks
 * up the expected type there. Reading stops at the first error, while checking collects all
 * problems it finds.
 */
#include "support/mediamtx_yaml.h"

#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace orlo::test {
namespace {

// One open block. The keys set spots duplicates within this block only, so the same key may appear
// again in another block or list element.
struct Frame {
    std::size_t indent; // column of this block's keys or dashes
    std::string path;
    bool list;
    std::set<std::string> keys;
};

// The root block has an empty path, so its keys get no leading dot.
std::string join(const std::string &parent, const std::string &key) {
    return parent.empty() ? key : parent + "." + key;
}

// "key: value" or "key:"; the key is plain text up to the first ": " or a final ":".
bool split_mapping(std::string_view text, std::string &key, std::string &value) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    // Only the first colon is looked at, and it must end the text or be followed by a space:
    // "10:30" is no mapping and, as a list item, is read as a scalar.
    if (colon + 1 < text.size() && text[colon + 1] != ' ') {
        return false;
    }
    key = std::string(text.substr(0, colon));
    // Quotes, spaces and YAML's special characters are refused in a key. This also keeps a quoted
    // list item such as "a: b" from being taken for a mapping.
    if (key.find_first_of(" \"'{}[]#&*!|>%@`") != std::string::npos) {
        return false;
    }
    // The space after the colon was checked above, so colon + 2 is at most the text's size and
    // substr cannot throw; "key: " gives an empty value.
    value = colon + 1 < text.size() ? std::string(text.substr(colon + 2)) : std::string();
    return true;
}

// Looks only at the first and last characters and at a possible inline comment; the inside of a
// quoted text or flow list is not parsed.
bool plausible_scalar(const std::string &value) {
    if (value.empty()) {
        return true;
    }
    if (value.find(" #") != std::string::npos && value.front() != '"' && value.front() != '\'') {
        return false; // inline comments are not read here
    }
    const char first = value.front();
    if (first == '&' || first == '*' || first == '!' || first == '|' || first == '>' ||
        first == '{') {
        return false;
    }
    if (first == '[') {
        return value.back() == ']';
    }
    // The size check refuses a lone quote, which would otherwise count as both the opening and the
    // closing one.
    if (first == '"') {
        return value.size() >= 2 && value.back() == '"';
    }
    if (first == '\'') {
        return value.size() >= 2 && value.back() == '\'';
    }
    return true;
}

// The entries of these two lists are looked up under the keys of a permissions entry; other lists
// have a section named after themselves.
std::string element_section(const std::string &list_key) {
    if (list_key == "authHTTPExclude" || list_key == "authJWTExclude") {
        return "permissions[]";
    }
    return list_key + "[]";
}

} // namespace

Result<std::vector<YamlSetting>> read_simple_yaml(std::string_view text) {
    std::vector<YamlSetting> out;
    // The root block sits at column 0. No indentation is smaller, so the popping loop below does
    // not remove it and the stack is not empty.
    std::vector<Frame> stack{{0, "", false, {}}};
    // A key with nothing after its colon: the next deeper line opens its block.
    std::optional<std::pair<std::string, std::size_t>> pending;
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        ++number;
        const auto end = text.find('\n', start);
        const auto where = "line " + std::to_string(number) + ": ";
        if (end == std::string_view::npos) {
            return make_error(where + "no final line feed");
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.find_first_of("\r\t") != std::string_view::npos) {
            return make_error(where + "carriage return or tab");
        }
        const auto indent = line.find_first_not_of(' ');
        // Skipped before pending is touched, so blank and comment lines may stand between a key
        // and its block.
        if (indent == std::string_view::npos || line[indent] == '#') {
            continue;
        }
        std::string_view content = line.substr(indent);
        if (content.starts_with("---") || content.starts_with("...")) {
            return make_error(where + "document marker");
        }
        const bool item = content.starts_with("- ") || content == "-";

        // Only a deeper line opens the block. Otherwise the key stays empty, which also means that
        // a list with its dashes in the same column as its key is refused below.
        if (pending) {
            if (indent > pending->second) {
                stack.push_back({indent, pending->first, item, {}});
            }
            pending.reset();
        }
        while (stack.back().indent > indent) {
            stack.pop_back();
        }
        // After popping, the line must sit exactly in an open block's column and be of its kind.
        // With blocks at columns 0 and 4, a line at column 2 closes the inner one and then fails
        // against 0.
        if (stack.back().indent != indent || stack.back().list != item) {
            return make_error(where + "unexpected indentation");
        }

        std::size_t key_column = indent;
        if (item) {
            const std::string element = stack.back().path + "[]";
            content = content.size() > 2 ? content.substr(2) : std::string_view();
            std::string key;
            std::string value;
            if (!split_mapping(content, key, value)) {
                if (!plausible_scalar(std::string(content))) {
                    return make_error(where + "unreadable list item");
                }
                out.push_back({element, std::string(content), false});
                continue;
            }
            // The first key of an element stands two columns after the dash: with the dash in
            // column 2, this key and the element's further keys belong in column 4. Each dash
            // opens a new block, so duplicates are judged per element.
            key_column = indent + 2;
            stack.push_back({key_column, element, false, {}});
        }

        std::string key;
        std::string value;
        if (!split_mapping(content, key, value) || !plausible_scalar(value)) {
            return make_error(where + "not a plain \"key: value\" line");
        }
        Frame &frame = stack.back();
        if (!frame.keys.insert(key).second) {
            return make_error(where + "duplicate key " + join(frame.path, key));
        }
        out.push_back({join(frame.path, key), value, false});
        if (value.empty()) {
            // For a key after a dash, this is the column of the key and not of the dash, so its
            // block must be deeper than the key itself.
            pending.emplace(join(frame.path, key), key_column);
        }
    }
    // Settings are in document order, so a key's first child directly follows it. Adding "." or
    // "[]" keeps "record" from claiming "recordPath" as a child. The last setting has no successor
    // and stays without children.
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        const std::string &next = out[i + 1].path;
        out[i].has_children = out[i].value.empty() && (next.starts_with(out[i].path + ".") ||
                                                       next.starts_with(out[i].path + "[]"));
    }
    return out;
}

Result<MediaMtxKeys> read_mediamtx_keys(std::string_view list) {
    MediaMtxKeys keys;
    std::istringstream lines{std::string(list)};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        std::istringstream fields(line);
        std::string section;
        std::string key;
        std::string type;
        // Fields are split at white space and anything after the third is ignored. If a section
        // and key come twice, the later type wins.
        if (!(fields >> section >> key >> type)) {
            return make_error("unreadable key line: " + line);
        }
        keys[section][key] = type;
    }
    return keys;
}

std::vector<std::string> mediamtx_key_problems(const std::vector<YamlSetting> &settings,
                                               const MediaMtxKeys &keys) {
    // One or more number and unit pairs, with optional quotes: 10s and 1h30m match, a bare 10 does
    // not.
    static const std::regex duration(R"(^"?([0-9]+(\.[0-9]+)?(ns|us|ms|s|m|h|d))+"?$)");
    static const std::regex whole_number(R"(^[0-9]+$)");
    std::vector<std::string> problems;
    for (const auto &setting : settings) {
        const std::string &path = setting.path;
        const auto dot = path.rfind('.');
        const std::string parent = dot == std::string::npos ? "" : path.substr(0, dot);
        const std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
        if (key.ends_with("[]")) {
            continue; // a scalar list item; its list key was checked
        }
        std::string section;
        if (parent.empty()) {
            section = "global";
        } else if (parent == "pathDefaults") {
            section = "path";
        } else if (parent == "paths") {
            continue; // a path entry's name is free
        } else if (parent.starts_with("paths.") && parent.find('.', 6) == std::string::npos) {
            // 6 is the length of "paths.", so this accepts exactly one level below it:
            // "paths.orloms.source" has the parent "paths.orloms" and belongs to the path section.
            section = "path";
        } else if (parent.ends_with("[]")) {
            // Takes the last list's name without its "[]". For
            // "authInternalUsers[].permissions[].action" the parent has 33 characters with its
            // last dot at 19, so 11 characters from 20 on give "permissions".
            const auto list_start = parent.find_last_of('.', parent.size() - 3);
            section = element_section(parent.substr(
                list_start == std::string::npos ? 0 : list_start + 1,
                parent.size() - 2 - (list_start == std::string::npos ? 0 : list_start + 1)));
        } else {
            problems.push_back(path + ": nested where MediaMTX has no such section");
            continue;
        }
        const auto found_section = keys.find(section);
        // Stops here for an unknown key, because the type lookup below needs an existing entry.
        if (found_section == keys.end() || !found_section->second.contains(key)) {
            problems.push_back(path + ": \"" + section + " " + key + "\" is not a MediaMTX key");
            continue;
        }
        const std::string &type = found_section->second.at(key);
        const std::string &value = setting.value;
        const bool list_type = type.starts_with("[]") || type.starts_with("*[]") ||
                               type == "IPNetworks" || type == "LogDestinations" ||
                               type == "RTSPTransports" || type == "RTSPAuthMethods" ||
                               type == "Forward";
        if (list_type) {
            // A list may be written as block content below the key or as a flow list on its line;
            // an empty value without children is a null and is reported.
            if (value.empty() ? !setting.has_children : value.front() != '[') {
                problems.push_back(path + ": a list is due");
            }
        } else if (value.empty()) {
            // Null keeps the default for scalars; a path entry may be empty too.
        } else if ((type == "bool" || type == "*bool") && value != "true" && value != "false") {
            problems.push_back(path + ": true or false is due, not " + value);
        } else if ((type == "Duration" || type == "*Duration") &&
                   !std::regex_match(value, duration)) {
            problems.push_back(path + ": a duration such as 10s is due, not " + value);
        } else if ((type == "int" || type == "uint" || type == "*int" || type == "*uint") &&
                   !std::regex_match(value, whole_number)) {
            problems.push_back(path + ": a whole number is due, not " + value);
        }
    }
    // Other types, such as strings, had only their key checked. An empty result means that no
    // problem was found.
    return problems;
}

} // namespace orlo::test
