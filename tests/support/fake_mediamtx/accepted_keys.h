#pragma once

namespace fake_mediamtx {

// The configuration keys the real server accepts, one "section key type" per line; generated
// at build time from tests/data.
extern const char *const accepted_keys_text;

} // namespace fake_mediamtx
