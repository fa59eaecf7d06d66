#pragma once

#include "common/result.h"
#include "core/host.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

namespace orlo {

// The file name offered when the log is saved: "orlo-media-server-log-YYYY-MM-DD-HHMMSS.txt"
// from a local calendar time.
std::string suggested_log_file_name(const std::tm &local);

// Asks the host where to save the page's log, offering `suggested_name`, and writes `text`
// there whole, replacing a file the user chose. Answers the path written as UTF-8 text, null
// when the user cancelled, or "Could not save the log: " + the reason. Command thread only.
Result<nlohmann::ordered_json> save_log(Host &host, const std::string &text,
                                        const std::string &suggested_name);

} // namespace orlo
