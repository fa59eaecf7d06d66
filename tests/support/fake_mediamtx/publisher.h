#pragma once

#include "mini_yaml.h"

#include <cstdint>
#include <string>

namespace fake_mediamtx {

// Acts as the recorder of a publisher on `orloms`: writes `count` segment files where the
// configuration's record path puts them, the oldest first, each a real fragmented MP4 grown
// (sparsely) to `bytes`, and prints one log line per file. Returns "" or what went wrong.
std::string record_segments(const Node &config, unsigned count, std::uintmax_t bytes);

// The configuration's record path for `orloms`, its placeholders still in it.
std::string record_path(const Node &config);

// `text` with every `from` replaced by `to`.
std::string replace_all(std::string text, const std::string &from, const std::string &to);

} // namespace fake_mediamtx
