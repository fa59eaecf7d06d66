#pragma once

#include "common/result.h"
#include "core/settings.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace orlo {

// Reads the template whole as UTF-8 text, or fails with
// "Could not read MediaMTX configuration: " + the cause.
Result<std::string> read_mediamtx_template(const std::filesystem::path &path);

// Makes any text safe between the double quotes of a YAML scalar: every backslash doubled,
// then every double quote preceded by a backslash. Nothing else changes.
std::string escape_yaml_double_quoted(std::string_view text);

// A password in the hashed form the configuration stores: "sha256:" + padded standard Base64
// of the SHA-256 digest of its bytes. Keeps the plain password out of the file.
std::string hashed_password(std::string_view password);

// Renders the configuration from the template as plain text: the fixed setting
// replacements, the segment duration line, the two users made from the keys (publishing key
// first; user names plain, passwords hashed) in place of the template's user list, and the
// recording path entry before each "  all_others:" line. Fails with the first template defect
// or key message; nothing is touched on disk.
Result<std::string> render_mediamtx_config(std::string_view template_text,
                                           const ValidatedSettings &values,
                                           std::string_view extension_auth,
                                           std::string_view web_auth);

// Validates `settings` in start_server's fixed order (creating the recordings directory on the
// way) and renders the configuration text from the template. Fails with the first step's
// exact message.
Result<std::string> build_mediamtx_config(const std::string &template_text,
                                          const ServerSettings &settings);

// "tavrin-mediamtx-<pid>.yml": the same name for every start in one run of the panel.
std::string mediamtx_config_file_name();

// Writes mediamtx_config_file_name() in the temporary directory, readable by this user only
// and never through a link left there, and returns its full path; or fails with
// "Could not write MediaMTX configuration: " + the OS error text.
Result<std::filesystem::path> write_mediamtx_config(const std::string &text);

} // namespace orlo
