/*
 * Names and writes the saved log: the name is built from a calendar time, the host asks the user
 * for a path, and the text goes there through the platform's private-file writer.
 */
#include "core/log_file.h"

#include "common/utf8_path.h"
#include "platform/fs.h"

#include <cstdio>

namespace orlo {

std::string suggested_log_file_name(const std::tm &local) {
    char name[64];
    // std::tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 is written as
    // 2024-01.
    std::snprintf(name, sizeof name, "orlo-media-server-log-%04d-%02d-%02d-%02d%02d%02d.txt",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    return name;
}

Result<nlohmann::ordered_json> save_log(Host &host, const std::string &text,
                                        const std::string &suggested_name) {
    const std::string failure = "Could not save the log: ";
    auto chosen = host.choose_save_path(suggested_name);
    if (!chosen) {
        return make_error(failure + chosen.error());
    }
    // Cancelling is a success with a null value, kept apart from the failures around it.
    if (!chosen->has_value()) {
        return nlohmann::ordered_json(nullptr);
    }
    const std::filesystem::path &path = chosen->value();
    if (Status written = platform::write_private_file(path, text); !written) {
        return make_error(failure + written.error());
    }
    return nlohmann::ordered_json(path_to_utf8(path));
}

} // namespace orlo
