#pragma once

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace orlo::platform {

// The entry that starts the panel with the user's session: on Linux the desktop entry
// $XDG_CONFIG_HOME/autostart/orlo-media-server.desktop (~/.config when the variable is unset,
// empty or relative), on Windows the value "orlo-media-server" of the current user's Run key.
// It starts a program with the one argument "--autostart". Errors carry the OS error text
// alone; callers put their own message in front. Any thread, one at a time.

inline constexpr const char *autostart_argument = "--autostart";

// The program the entry starts; nothing when there is no entry. An entry whose command cannot
// be read gives an empty path, which names no program.
Result<std::optional<std::filesystem::path>> read_autostart_entry();

// Writes the entry, replacing one already there, so that `program` is started with
// "--autostart" when the user logs in.
Status write_autostart_entry(const std::filesystem::path &program);

// Removes the entry; when there is none, that is success.
Status remove_autostart_entry();

// The path an entry names for the panel running from `executable`: `launcher` when that leads
// to the same program (an install's link in a folder on PATH, such as
// /usr/bin/orlo-media-server), so that the entry, the menu's entry and a terminal all name one
// path that an update keeps; `executable` itself when no launcher is given, none is there, or
// it starts another program. Any thread.
inline std::filesystem::path stable_program_path(const std::filesystem::path &executable,
                                                 const std::filesystem::path &launcher) {
    if (launcher.empty()) {
        return executable;
    }
    std::error_code error;
    if (std::filesystem::equivalent(launcher, executable, error) && !error) {
        return launcher;
    }
    return executable;
}

// For every launch of the panel: an entry that starts another path than `program` (the panel
// was moved or updated) is written again for `program`. No entry stays no entry. Answers
// whether the entry was rewritten.
inline Result<bool> refresh_autostart_entry(const std::filesystem::path &program) {
    auto entry = read_autostart_entry();
    if (!entry) {
        return std::move(entry).take_error();
    }
    if (!entry->has_value() || **entry == program) {
        return false;
    }
    if (Status written = write_autostart_entry(program); !written) {
        return std::move(written).take_error();
    }
    return true;
}

} // namespace orlo::platform
