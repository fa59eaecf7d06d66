#pragma once

#include "common/result.h"
#include "core/settings.h"

#include <filesystem>
#include <string>

namespace orlo {

// Reads the template whole as UTF-8 text, or fails with
// "Could not read MediaMTX configuration: " + the cause.
Result<std::string> read_mediamtx_template(const std::filesystem::path &path);

// Validates `settings` in start_server's fixed order (creating the recordings directory on the
// way) and renders the configuration text from the template. Fails with the first step's
// exact message.
Result<std::string> build_mediamtx_config(const std::string &template_text,
                                          const ServerSettings &settings);

// Writes "tavrin-mediamtx-<pid>.yml" in the temporary directory and returns its full path, or
// fails with "Could not write MediaMTX configuration: " + the OS error text.
Result<std::filesystem::path> write_mediamtx_config(const std::string &text);

} // namespace orlo
