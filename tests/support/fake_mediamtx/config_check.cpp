/*
 * Walks a parsed configuration tree and stops at the first thing wrong with it. The helpers report
 * by throwing a Problem, which check_config catches and returns as text, so the order of the
 * checks decides which of several problems is named. Key names are looked up by section in a table
 * built once from the accepted-keys text.
 */
#include "config_check.h"

#include "accepted_keys.h"

#include <map>
#include <set>
#include <sstream>

namespace fake_mediamtx {
namespace {

// section -> keys, from the list of keys the server accepts ("section key type" per line).
const std::map<std::string, std::set<std::string>> &accepted() {
    // Parsed on the first call only; later calls return the same table by reference.
    static const std::map<std::string, std::set<std::string>> sections = [] {
        std::map<std::string, std::set<std::string>> parsed;
        std::istringstream lines(accepted_keys_text);
        std::string section;
        std::string key;
        std::string type;
        // The type is read only to step over it to the next entry. Extraction splits on white
        // space, so an incomplete last entry is dropped.
        while (lines >> section >> key >> type) {
            parsed[section].insert(key);
        }
        return parsed;
    }();
    return sections;
}

struct Problem {
    std::string text;
};

void expect_known(const Node &map, const std::string &section, const std::string &prefix) {
    // The section must occur in the key list: at() throws std::out_of_range for an unknown one,
    // and check_config catches only Problem.
    const auto &keys = accepted().at(section);
    for (const auto &entry : map.map) {
        if (keys.count(entry.first) == 0) {
            throw Problem{"json: unknown field \"" + prefix + entry.first + "\""};
        }
    }
}

// A list of objects of one element section, as under authInternalUsers or permissions.
void check_list(const Node *list, const std::string &section, const std::string &where,
                void (*inner)(const Node &, const std::string &) = nullptr) {
    // A missing key passes, while a key written with no value is an error of its own, so the two
    // cases stay apart.
    if (list == nullptr) {
        return;
    }
    if (list->kind == Node::Kind::null) {
        throw Problem{"cannot set slice \"" + where + "\" to nil"};
    }
    if (list->kind != Node::Kind::list) {
        throw Problem{"json: cannot unmarshal object into Go value of type []" + section};
    }
    for (std::size_t i = 0; i < list->list.size(); ++i) {
        const Node &item = list->list[i];
        // Gives each element its full position, for example "authInternalUsers[0]." for the first
        // user and, through check_user, "authInternalUsers[0].permissions[1]." for that user's
        // second permission.
        const std::string prefix = where + "[" + std::to_string(i) + "].";
        if (item.kind != Node::Kind::map) {
            throw Problem{"json: cannot unmarshal string into Go value of type " + section};
        }
        // The keys of list elements are filed under the section name plus "[]", such as
        // "permissions[]".
        expect_known(item, section + "[]", prefix);
        if (inner != nullptr) {
            inner(item, prefix);
        }
    }
}

bool plain_credential_char(char c) {
    static const std::string extra = "!$()*+.;<=>[]^_-{}@#&";
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string::npos;
}

void check_credential(const std::string &value) {
    // The prefixed forms must be handled before the plain check, whose character set has neither
    // ':' nor '/'.
    if (value.rfind("sha256:", 0) == 0) {
        for (char c : value.substr(7)) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/' || c == '=')) {
                throw Problem{"invalid sha256 credential"};
            }
        }
        return;
    }
    if (value.rfind("argon2:", 0) == 0) {
        return;
    }
    // An empty value passes, which lets check_user accept a user without a password.
    for (char c : value) {
        if (!plain_credential_char(c)) {
            throw Problem{"credential contains unsupported characters. Supported are: "
                          "A-Z,a-z,0-9,!$()*+.;<=>[]^_-{}@#&"};
        }
    }
}

std::string scalar_of(const Node *node) {
    return node != nullptr && node->kind == Node::Kind::scalar ? node->scalar : "";
}

void check_user(const Node &user, const std::string &prefix) {
    check_list(user.find("permissions"), "permissions", prefix + "permissions");
    const Node *ips = user.find("ips");
    if (ips != nullptr && ips->kind == Node::Kind::null) {
        throw Problem{"cannot set slice \"" + prefix + "ips\" to nil"};
    }
    // A missing, null or non-scalar entry reads as "", so each of these ends in the empty username
    // error below.
    const std::string name = scalar_of(user.find("user"));
    const std::string pass = scalar_of(user.find("pass"));
    if (name.empty()) {
        throw Problem{"empty usernames are not supported"};
    }
    if (name == "any" && !pass.empty()) {
        throw Problem{"using a password with 'any' user is not supported"};
    }
    check_credential(name);
    check_credential(pass);
}

// The prefix appears only in messages: "pathDefaults." for the defaults and "" for a named path.
void check_path(const Node &path, const std::string &prefix) {
    expect_known(path, "path", prefix);
    check_list(path.find("forward"), "forward", prefix + "forward");
    check_list(path.find("alwaysAvailableTracks"), "alwaysAvailableTracks",
               prefix + "alwaysAvailableTracks");
}

} // namespace

std::string check_config(const Node &root) {
    try {
        if (root.kind != Node::Kind::map) {
            throw Problem{"invalid YAML"};
        }
        expect_known(root, "global", "");
        check_list(root.find("authInternalUsers"), "authInternalUsers", "authInternalUsers",
                   check_user);
        // Elements of both exclude lists have the same keys as a permission, so they share that
        // section.
        check_list(root.find("authHTTPExclude"), "permissions", "authHTTPExclude");
        check_list(root.find("authJWTExclude"), "permissions", "authJWTExclude");
        check_list(root.find("webrtcICEServers2"), "webrtcICEServers2", "webrtcICEServers2");
        if (const Node *defaults = root.find("pathDefaults");
            defaults != nullptr && defaults->kind == Node::Kind::map) {
            check_path(*defaults, "pathDefaults.");
        }
        if (const Node *paths = root.find("paths");
            paths != nullptr && paths->kind == Node::Kind::map) {
            for (const auto &entry : paths->map) {
                if (entry.second.kind == Node::Kind::map) {
                    // Inside a path entry the server names the bare key.
                    check_path(entry.second, "");
                }
            }
        }
    } catch (const Problem &problem) {
        return problem.text;
    }
    return "";
}

} // namespace fake_mediamtx
