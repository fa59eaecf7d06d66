/*
 * Turns a MediaMTX template and the server settings into a configuration file by editing the
 * template as text, without parsing YAML. Building validates the settings first, then hands the
 * resulting values and both keys to the renderer, which edits its own copy and stops at the first
 * error. Reading the template and writing the result are separate calls, and the text passes
 * between them as a plain string. The searches depend on the template's exact wording, so a
 * missing setting or user list is reported as an error and no half-edited text is returned.
 */
#include "core/mediamtx_config.h"

#include "common/utf8_path.h"
#include "core/base64.h"
#include "core/utf8.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/sha256.h"

#include <array>
#include <cstdint>

namespace orlo {
namespace {

constexpr std::string_view missing_setting = "MediaMTX template is missing expected setting: ";

// Replaces the leftmost occurrence only; later ones are left as the template has them.
bool replace_first(std::string &text, std::string_view find, std::string_view replacement) {
    // An exact byte search, so spacing and the old value must match too. When nothing matches, the
    // text stays as it was and the caller names the setting in its error.
    const auto at = text.find(find);
    if (at == std::string::npos) {
        return false;
    }
    text.replace(at, find.size(), replacement);
    return true;
}

// Length in bytes of the code point starting at `at`, when it is Unicode white space
// (tabs, spaces, no-break and ideographic spaces and the like); 0 otherwise.
std::size_t white_space_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) {
        // Reading past the end yields 0, which matches no case below, so a truncated sequence or
        // the end of the line counts as no white space. The cast matters where char is signed:
        // 0xc2 would otherwise be negative and never compare equal.
        return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0U;
    };
    const unsigned first = byte(0);
    if (first == ' ' || (first >= 0x09 && first <= 0x0d)) {
        return 1;
    }
    if (first == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) {
        return 2; // U+0085, U+00A0
    }
    if (first == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) {
        return 3; // U+1680
    }
    // For example, e2 80 83 (U+2003) gives 3, while e2 80 8b (U+200B, zero width) falls through to
    // 0.
    if (first == 0xe2 && byte(1) == 0x80) {
        const unsigned third = byte(2);
        // U+2000..U+200A, U+2028, U+2029, U+202F
        if ((third >= 0x80 && third <= 0x8a) || third == 0xa8 || third == 0xa9 || third == 0xaf) {
            return 3;
        }
    }
    if (first == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) {
        return 3; // U+205F
    }
    if (first == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) {
        return 3; // U+3000
    }
    return 0;
}

// Points the first line whose text, after its leading white space, begins with
// "recordSegmentDuration:" at the chosen duration. A trailing comment goes with the old value.
Status replace_segment_duration(std::string &text, std::string_view duration) {
    constexpr std::string_view key = "recordSegmentDuration:";
    std::size_t start = 0;
    // Equality is allowed so that the empty line after a final line feed, or an empty text, is
    // still looked at once; the break below then ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::size_t line_end = end;
        if (line_end > start && end < text.size() && text[line_end - 1] == '\r') {
            --line_end; // the carriage return of a CR LF break is not part of the line
        }
        const std::string_view line(text.data() + start, line_end - start);
        std::size_t indent = 0;
        // Adds up whole code points: two spaces and a no-break space give an indent of 2 + 2 = 4
        // bytes. It can't pass the end of the line, which keeps the substr calls below in range.
        while (std::size_t length = white_space_length(line, indent)) {
            indent += length;
        }
        if (line.substr(indent).substr(0, key.size()) == key) {
            // The found line itself: the same text may stand earlier, in a comment.
            const std::string new_line = std::string(line.substr(0, indent)) +
                                         "recordSegmentDuration: " + std::string(duration);
            // new_line must be complete before this call, because `line` is a view into the text
            // being replaced. Stopping at line_end keeps the original line break, CR LF or LF.
            text.replace(start, line_end - start, new_line);
            return {};
        }
        if (end == text.size()) {
            break;
        }
        start = end + 1;
    }
    return make_error(std::string(missing_setting) + "recordSegmentDuration");
}

// Built by appending: g++ 12 at -O3 misreads `"\"" + std::string(...)` as an overlapping copy.
std::string in_quotes(std::string_view escaped) {
    // Adds the quotes but escapes nothing, so callers pass text that has already been through
    // escape_yaml_double_quoted or needs no escaping.
    std::string quoted;
    quoted.reserve(escaped.size() + 2);
    quoted.push_back('"');
    quoted.append(escaped);
    quoted.push_back('"');
    return quoted;
}

std::string internal_users_block(const Credentials &publisher, const Credentials &reader) {
    // Leaves the entry open after "permissions:", so the caller must append at least one action,
    // indented by six spaces, straight after it.
    const auto user = [](const Credentials &credentials) {
        return "  - user: " + in_quotes(escape_yaml_double_quoted(credentials.user)) + "\n" +
               "    pass: " +
               in_quotes(escape_yaml_double_quoted(hashed_password(credentials.password))) + "\n" +
               "    ips: []\n" + "    permissions:\n";
    };
    return "authInternalUsers:\n" + user(publisher) +
           "      - action: publish\n"
           "        path: orloms\n" +
           user(reader) +
           "      - action: read\n"
           "        path: orloms\n"
           "      - action: playback\n"
           "        path: orloms\n"
           "      - action: api\n";
}

Status replace_internal_users(std::string &text, const std::string &block) {
    constexpr std::string_view users = "authInternalUsers:\n";
    const std::string separator =
        "\n" + std::string(47, '#') + "\n# Global settings -> Control API";
    const auto begin = text.find(users);
    if (begin == std::string::npos) {
        return make_error("MediaMTX template is missing internal authentication settings");
    }
    // Searching from the start of the user list skips any such heading that stands earlier, and
    // guarantees that `at` lies after `begin`, so the length computed below can't underflow.
    const auto at = text.find(separator, begin);
    if (at == std::string::npos) {
        return make_error("MediaMTX template has an unexpected authentication section");
    }
    // Up to and including the line feed that opens the separator; its "#" line stays.
    text.replace(begin, at + 1 - begin, block);
    return {};
}

void insert_path_entry(std::string &text, const std::string &escaped_record_path) {
    constexpr std::string_view marker = "  all_others:\n";
    const std::string entry = "  orloms:\n"
                              "    source: publisher\n"
                              "    record: true\n"
                              "    recordPath: " +
                              in_quotes(escaped_record_path) + "\n";
    // Without a marker the text is left unchanged and no error is raised.
    std::size_t at = 0;
    while ((at = text.find(marker, at)) != std::string::npos) {
        text.insert(at, entry);
        // The insertion pushes the marker to at + entry.size(). Stepping over both is what ends
        // the loop; resuming at the old offset would find the same marker again forever.
        at += entry.size() + marker.size();
    }
}

} // namespace

Result<std::string> read_mediamtx_template(const std::filesystem::path &path) {
    constexpr std::string_view prefix = "Could not read MediaMTX configuration: ";
    auto text = platform::read_file(path);
    if (!text) {
        return make_error(std::string(prefix) + text.error());
    }
    // Checked before any editing, so the caller gets a message about the encoding under the same
    // prefix as a failed read.
    if (!is_valid_utf8(*text)) {
        return make_error(std::string(prefix) + "the file is not valid UTF-8 text");
    }
    return text;
}

std::string escape_yaml_double_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so a backslash added for a quote is not itself doubled: a\"b
    // becomes a\\\"b. Working bytewise is fine for UTF-8, where the bytes of a multibyte character
    // never equal a quote or backslash.
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

std::string hashed_password(std::string_view password) {
    const platform::Sha256Digest digest = platform::sha256(password);
    // Encodes the 32 raw digest bytes, not their hexadecimal form: 44 Base64 characters, 51 with
    // the prefix.
    return "sha256:" + encode_base64(std::string_view(reinterpret_cast<const char *>(digest.data()),
                                                      digest.size()));
}

Result<std::string> render_mediamtx_config(std::string_view template_text,
                                           const ValidatedSettings &values,
                                           std::string_view extension_auth,
                                           std::string_view web_auth) {
    std::string text(template_text);
    // MediaMTX's own placeholders, joined with "/" whatever separators the directory uses.
    const std::string record_path =
        path_to_utf8(values.recordings_directory) + "/%path/%Y-%m-%d_%H-%M-%S-%f";
    // Used twice, in the recordPath row and in the inserted path entry, so both name the same
    // directory.
    const std::string escaped_record_path = escape_yaml_double_quoted(record_path);

    // The control API listens on loopback only, at the parsed number; the other listeners keep
    // all interfaces and the port text as the page sent it.
    const std::array<std::pair<std::string_view, std::string>, 13> rows = {{
        {"playback: false", "playback: true"},
        {"api: false", "api: true"},
        {"apiAddress: :9997", "apiAddress: 127.0.0.1:" + std::to_string(values.control_api_port)},
        {"playbackAddress: :9996", "playbackAddress: :" + values.playback_port.text},
        {"rtsp: true", "rtsp: false"},
        {"rtmp: true", "rtmp: false"},
        {"hls: true", "hls: false"},
        {"srt: true", "srt: false"},
        {"moq: true", "moq: false"},
        {"webrtcAddress: :8889", "webrtcAddress: :" + values.webrtc_port.text},
        {"webrtcLocalUDPAddress: :8189", "webrtcLocalUDPAddress: :" + values.webrtc_port.text},
        {"record: false", "record: true"},
        {"recordPath: ./recordings/%path/%Y-%m-%d_%H-%M-%S-%f",
         "recordPath: " + in_quotes(escaped_record_path)},
    }};
    // Rows are applied in order to the text already edited, so a new row's search text must not
    // occur in an earlier replacement. The first missing setting ends the rendering, and the
    // partly edited copy is dropped.
    for (const auto &[find, replacement] : rows) {
        if (!replace_first(text, find, replacement)) {
            return make_error(std::string(missing_setting) + std::string(find));
        }
    }

    if (auto replaced = replace_segment_duration(text, values.segment_duration); !replaced) {
        return std::move(replaced).take_error();
    }

    // Keys are parsed after the settings are replaced, so a missing setting is reported ahead of a
    // malformed key, and the publisher's key ahead of the reader's.
    auto publisher = parse_authorization_key(extension_auth);
    if (!publisher) {
        return std::move(publisher).take_error();
    }
    auto reader = parse_authorization_key(web_auth);
    if (!reader) {
        return std::move(reader).take_error();
    }

    if (auto replaced = replace_internal_users(text, internal_users_block(*publisher, *reader));
        !replaced) {
        return std::move(replaced).take_error();
    }

    // Comes last so that none of the searches above can match inside the inserted entry.
    insert_path_entry(text, escaped_record_path);
    return text;
}

Result<std::string> build_mediamtx_config(const std::string &template_text,
                                          const ServerSettings &settings) {
    // A validation failure returns before the template is examined.
    auto values = validate_server_settings(settings);
    if (!values) {
        return std::move(values).take_error();
    }
    // The two keys come from the raw settings, since rendering parses them itself.
    return render_mediamtx_config(template_text, *values, settings.extensionAuth, settings.webAuth);
}

std::string mediamtx_config_file_name() {
    return "tavrin-mediamtx-" + std::to_string(platform::process_id()) + ".yml";
}

Result<std::filesystem::path> write_mediamtx_config(const std::string &text) {
    constexpr std::string_view prefix = "Could not write MediaMTX configuration: ";
    auto directory = platform::temp_directory();
    if (!directory) {
        return make_error(std::string(prefix) + directory.error());
    }
    // The process id in the name keeps two panels running at the same time from sharing a file.
    std::filesystem::path path = *directory / mediamtx_config_file_name();
    if (auto written = platform::write_private_file(path, text); !written) {
        return make_error(std::string(prefix) + written.error());
    }
    return path;
}

} // namespace orlo
