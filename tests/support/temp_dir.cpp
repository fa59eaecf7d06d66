/*
 * Creates a directory under a name built from the process id, a clock stamp and a counter, and
 * deletes it with the object.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/env.h"

namespace orlo::test {

TempDir::TempDir() {
    // Shared by the whole process and atomic, so two objects made in the same clock tick, even on
    // different threads, get different names.
    static std::atomic<unsigned> counter{0};
    auto base = platform::temp_directory();
    if (!base) {
        throw std::runtime_error("no temporary directory: " + base.error());
    }
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
        auto candidate = *base / ("orlo-test-" + std::to_string(platform::process_id()) + "-" +
                                  std::to_string(stamp) + "-" + std::to_string(counter++));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            m_path = candidate;
            return;
        }
        // No error here means the name already exists; the loop then tries the next counter value.
        if (error) {
            throw std::runtime_error("cannot create " + candidate.string() + ": " +
                                     error.message());
        }
    }
}

TempDir::~TempDir() {
    // Taking the error as a value keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace orlo::test
