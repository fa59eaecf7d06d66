/*
 * Keeps the login entry as a desktop file in the user's autostart directory. Writing and reading
 * mirror each other: the program path is quoted as an Exec argument and then escaped as a string
 * value, and a read undoes the escaping first and the quoting second. Reading, writing and
 * removing find the file through the same path lookup, so a changed environment changes which
 * entry they see. The file is the only state kept between calls.
 */
#include "platform/autostart.h"

#include "common/utf8_path.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/paths.h"

#include <cerrno>
#include <sstream>
#include <unistd.h>

namespace orlo::platform {
namespace {

constexpr const char *entry_name = "orlo-media-server.desktop";

// $XDG_CONFIG_HOME/autostart; the base directory spec has a relative or empty value ignored.
Result<std::filesystem::path> autostart_directory() {
    if (auto config = get_env("XDG_CONFIG_HOME"); config && !config->empty()) {
        std::filesystem::path base = path_from_utf8(*config);
        if (base.is_absolute()) {
            return base / "autostart";
        }
    }
    auto home = home_directory();
    if (!home) {
        return make_error("Could not determine the home directory");
    }
    return *home / ".config" / "autostart";
}

Result<std::filesystem::path> entry_path() {
    auto directory = autostart_directory();
    if (!directory) {
        return directory;
    }
    return *directory / entry_name;
}

// One argument of an Exec key, quoted: inside double quotes a double quote, backquote, dollar
// sign and backslash take a backslash, and a literal percent sign is doubled (field codes).
std::string quoted_exec_argument(const std::string &argument) {
    // The path /opt/a$b/50% comes out as "/opt/a\$b/50%%", double quotes included.
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
        } else if (c == '%') {
            out += '%';
        }
        out += c;
    }
    out += '"';
    return out;
}

// The escapes of a string value, applied over the quoting: a reader undoes them first.
std::string escaped_string_value(const std::string &value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        // Backslashes added by the quoting are doubled here, so \$ is stored as \\$ and survives
        // the reader's first pass.
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Undoes escaped_string_value in one pass from left to right. Each escape is consumed as a pair,
// so a stored \\n gives a backslash and the letter n, not a line break.
std::string unescaped_string_value(const std::string &value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char code = value[++i];
        switch (code) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            // "\\" and anything unknown: the character itself.
            out += code;
        }
    }
    return out;
}

// The program of an Exec value: its first argument, quoted or plain, with field-code
// percent signs undone. Empty when the value holds no readable first argument.
std::string program_of_exec(const std::string &exec) {
    std::string program;
    std::size_t i = 0;
    if (!exec.empty() && exec[0] == '"') {
        bool closed = false;
        for (i = 1; i < exec.size(); ++i) {
            const char c = exec[i];
            if (c == '"') {
                closed = true;
                break;
            }
            // Takes the next character literally, so an escaped quote doesn't end the argument.
            if (c == '\\' && i + 1 < exec.size()) {
                program += exec[++i];
                continue;
            }
            program += c;
        }
        // Without a closing quote the end of the program is unknown, so nothing is returned
        // instead of a guess.
        if (!closed) {
            return {};
        }
    } else {
        // With no space in the value, find gives npos and the whole value is the program.
        program = exec.substr(0, exec.find(' '));
    }
    // Runs after the unquoting, for both forms: 50%% becomes 50%, and a percent sign that isn't
    // doubled stays as it is.
    std::string out;
    for (std::size_t j = 0; j < program.size(); ++j) {
        out += program[j];
        if (program[j] == '%' && j + 1 < program.size() && program[j + 1] == '%') {
            ++j;
        }
    }
    return out;
}

} // namespace

// Keeps three outcomes apart: an error, no entry (an empty optional), and an entry whose program
// can't be read (an optional holding an empty path). refresh_autostart_entry rewrites in the last
// case but leaves a missing entry alone.
Result<std::optional<std::filesystem::path>> read_autostart_entry() {
    auto path = entry_path();
    if (!path) {
        return std::move(path).take_error();
    }
    std::error_code error;
    // The link itself is examined, not its target, so a dangling link still counts as an entry.
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, error))) {
        // A missing file can set the error code too, so that code is let through as "no entry".
        if (error && error != std::errc::no_such_file_or_directory) {
            return make_error(os_error_text(error.value()));
        }
        return std::optional<std::filesystem::path>();
    }
    auto text = read_file(*path);
    if (!text) {
        return std::move(text).take_error();
    }
    std::istringstream lines(*text);
    std::string line;
    bool in_main_group = false;
    while (std::getline(lines, line)) {
        // getline strips only the line feed; a carriage return left behind would spoil the group
        // comparison and end up in the value.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '[') {
            // Other groups may have an Exec key of their own, so leaving the main group switches
            // the search off.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (in_main_group && line.rfind("Exec=", 0) == 0) {
            // Drops the five characters of "Exec=" and unescapes before splitting, the reverse of
            // the order used in writing. The first such key decides.
            return std::optional<std::filesystem::path>(
                path_from_utf8(program_of_exec(unescaped_string_value(line.substr(5)))));
        }
    }
    return std::optional<std::filesystem::path>(std::filesystem::path());
}

Status write_autostart_entry(const std::filesystem::path &program) {
    auto path = entry_path();
    if (!path) {
        return std::move(path).take_error();
    }
    // The autostart folder may not exist yet for this user, and the file can't be created without
    // it.
    if (Status created = create_directory_tree(path->parent_path()); !created) {
        return created;
    }
    // Only the path is quoted; the space and the argument stay outside the quotes, so they are
    // read as a separate argument.
    const std::string exec = quoted_exec_argument(path_to_utf8(program)) + " " + autostart_argument;
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=orlo-media-server\n"
                             "Comment=Run the media server control panel in the tray\n"
                             "Icon=orlo-media-server\n"
                             "Exec=" +
                             escaped_string_value(exec) +
                             "\n"
                             "Terminal=false\n";
    return write_private_file(*path, text);
}

Status remove_autostart_entry() {
    auto path = entry_path();
    if (!path) {
        return std::move(path).take_error();
    }
    if (Status checked = check_path(*path); !checked) {
        return checked;
    }
    // An entry that is already gone is the wanted result, hence ENOENT passes. For a link, unlink
    // removes the link and leaves its target.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return make_error(last_os_error_text());
    }
    return {};
}

} // namespace orlo::platform
