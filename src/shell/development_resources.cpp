/*
 * Hands back the source resources only when the program's real folder lies below the build tree's;
 * an empty, missing or outside folder gives nothing.
 */
#include "shell/development_resources.h"

#include <QDir>

namespace orlo::shell {

std::optional<std::filesystem::path>
development_resources(const QString &program_folder, const QString &build_tree,
                      const std::filesystem::path &source_resources) {
    // QDir takes an empty path as the current directory, which would resolve to a real folder.
    if (program_folder.isEmpty() || build_tree.isEmpty()) {
        return std::nullopt;
    }
    // canonicalPath is empty for a folder that does not exist.
    const QString tree = QDir(build_tree).canonicalPath();
    const QString program = QDir(program_folder).canonicalPath();
    if (tree.isEmpty() || program.isEmpty()) {
        return std::nullopt;
    }
    // The added slash keeps siblings out: with the tree /a/build, /a/build/bin matches but
    // /a/build2/bin does not.
    if (program.startsWith(tree + QLatin1Char('/'))) {
        return source_resources;
    }
    return std::nullopt;
}

} // namespace orlo::shell
