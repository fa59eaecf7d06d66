#pragma once

#include "mini_yaml.h"

#include <string>

namespace fake_mediamtx {

// Checks a parsed configuration as the real server does at start: every key must be one it
// accepts, lists must not be null, and credentials must be usable. Returns the first
// problem in the server's own words, or "" when there is none.
std::string check_config(const Node &root);

} // namespace fake_mediamtx
