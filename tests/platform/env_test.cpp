/*
 * Compares the process's folders, id and environment as the platform layer reports them with what
 * the system or the standard library says.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace orlo::platform {
namespace {

TEST(Env, TemporaryAndCurrentDirectoriesExist) {
    auto temp = temp_directory();
    ASSERT_TRUE(temp.ok()) << temp.error();
    EXPECT_TRUE(std::filesystem::is_directory(*temp));
    auto cwd = current_directory();
    ASSERT_TRUE(cwd.ok()) << cwd.error();
    EXPECT_TRUE(cwd->is_absolute());
    // Compares the folders themselves rather than their spelling, since one folder can be reached
    // by several paths.
    EXPECT_TRUE(std::filesystem::equivalent(*cwd, std::filesystem::current_path()));
}

TEST(Env, ProcessIdIsThisProcessOwn) {
#ifdef _WIN32
    const std::uint32_t own = GetCurrentProcessId();
#else
    const auto own = static_cast<std::uint32_t>(::getpid());
#endif
    EXPECT_EQ(process_id(), own);
}

TEST(Env, MissingVariableIsAbsent) {
    // Holds only while nothing in the surrounding environment defines this name.
    EXPECT_FALSE(get_env("ORLO_SURELY_NOT_SET_1234").has_value());
}

TEST(Env, HomeDirectoryIsFound) {
    auto home = home_directory();
    ASSERT_TRUE(home.has_value());
    EXPECT_FALSE(home->empty());
}

} // namespace
} // namespace orlo::platform
