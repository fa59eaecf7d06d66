#pragma once

#include <filesystem>

namespace orlo::fuzz {

// A folder of this fuzzing process's own under the system's temporary directory, made on first
// use and removed with everything in it when the process exits normally. A crash leaves it
// for inspection.
const std::filesystem::path &scratch_folder();

} // namespace orlo::fuzz
