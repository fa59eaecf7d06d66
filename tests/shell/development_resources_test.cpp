/*
 * Checks when a program is given the source tree's resources: its folder must lie inside the build
 * tree, with both existing. The first test builds a small folder layout and runs a table of cases
 * over it; the second does the same check through symbolic links, where the target decides and not
 * the link's own place. Folders are made in a temporary directory before they are asked about,
 * since a missing one is itself a case.
 */
#include "shell/development_resources.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace orlo::shell {
namespace {

namespace fs = std::filesystem;

// Goes through UTF-16, so the path does not depend on the system's narrow character encoding.
QString q(const fs::path &path) { return QString::fromStdU16String(path.u16string()); }

TEST(DevelopmentResources, OnlyAProgramInsideTheBuildTreeLooksInTheSourceTree) {
    test::TempDir dir;
    const fs::path root = dir.path();
    const fs::path build = root / "build" / "debug";
    const fs::path source_resources = root / "source" / "resources";
    // The cases' "gone" folders are left out here on purpose.
    for (const fs::path &folder :
         {build / "src" / "shell", root / "build" / "debug-copy" / "src" / "shell",
          root / "installed" / "bin", source_resources}) {
        fs::create_directories(folder);
    }
    // The source tree holds a program that only a build may start.
    std::ofstream(source_resources / "mediamtx") << "#!/bin/sh\n";

    struct Case {
        const char *name;
        fs::path program_folder;
        fs::path build_tree;
        // True when the source resources are expected back, false when nothing is.
        bool gets_source;
    };
    const Case cases[] = {
        {"run from the build tree", build / "src" / "shell", build, true},
        {"the same, named with a detour", build / "src" / ".." / "src" / "shell", build, true},
        {"installed elsewhere", root / "installed" / "bin", build, false},
        {"copied beside the build tree, sharing its name's start",
         root / "build" / "debug-copy" / "src" / "shell", build, false},
        {"a build tree that is gone", build / "src" / "shell", root / "gone", false},
        {"a program folder that is gone", build / "gone", build, false},
        {"no build tree known", build / "src" / "shell", fs::path(), false},
        {"no program folder known", fs::path(), build, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto found =
            development_resources(q(c.program_folder), q(c.build_tree), source_resources);
        ASSERT_EQ(found.has_value(), c.gets_source);
        if (found) {
            EXPECT_EQ(*found, source_resources);
        }
    }
}

TEST(DevelopmentResources, LinksAreJudgedByWhereTheyLead) {
    test::TempDir dir;
    const fs::path root = dir.path();
    const fs::path build = root / "build";
    const fs::path installed = root / "installed";
    fs::create_directories(build / "bin");
    fs::create_directories(installed);
    std::error_code error;
    // A folder inside the build tree that leads to an installed program is not the build's.
    fs::create_directory_symlink(installed, build / "to-installed", error);
    // Some systems refuse to make links without special rights; that skips the test rather than
    // failing it.
    if (error) {
        GTEST_SKIP() << "cannot make links here: " << error.message();
    }
    // One outside it that leads into the build tree is.
    fs::create_directory_symlink(build / "bin", root / "to-build", error);
    ASSERT_FALSE(error) << error.message();
    // This folder is not created, so the second check below also shows that the answer does not
    // depend on it existing.
    const fs::path resources = root / "resources";

    // By its name this path is inside the build tree, yet it leads to `installed`, outside it; the
    // next one is the reverse.
    EXPECT_FALSE(development_resources(q(build / "to-installed"), q(build), resources));
    EXPECT_TRUE(development_resources(q(root / "to-build"), q(build), resources));
}

} // namespace
} // namespace orlo::shell
