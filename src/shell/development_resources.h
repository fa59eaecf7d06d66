#pragma once

#include <QString>

#include <filesystem>
#include <optional>

namespace orlo::shell {

// The source tree's resources/ serves builds run from the build tree, so that a developer
// needs no copy of the template or MediaMTX beside every build. An installed or copied
// program never looks there: that folder is not the user's, and a program found in it would
// be started. Both folders are compared as they really are on disk, links resolved, so a
// folder that merely names the build tree, or a copy beside it, does not count.
std::optional<std::filesystem::path>
development_resources(const QString &program_folder, const QString &build_tree,
                      const std::filesystem::path &source_resources);

} // namespace orlo::shell
