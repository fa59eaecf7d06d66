/*
 * Makes one temporary folder per process on the first call and hands out that same path
 * afterwards.
 */
#include "scratch.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace orlo::fuzz {
namespace {

std::filesystem::path make_scratch_folder() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orlo-fuzz.XXXXXX";
    // mkdtemp replaces the X's in place, so from here on pattern holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    // The handler calls scratch_folder() only at exit, after its static is set.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_folder(), ignored);
    });
    return std::filesystem::path(pattern);
}

} // namespace

const std::filesystem::path &scratch_folder() {
    // Never destroyed, so that the exit handler above can still read it.
    static const auto *folder = new std::filesystem::path(make_scratch_folder());
    return *folder;
}

} // namespace orlo::fuzz
