#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orlo::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the bytes, by the platform's own implementation. Any thread.
Sha256Digest sha256(std::string_view bytes);

} // namespace orlo::platform
