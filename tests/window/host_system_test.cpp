#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace orlo {
namespace {

std::string read_all(platform::PipeReader &pipe) {
    std::string all;
    char buffer[4096];
    for (;;) {
        auto got = pipe.read(buffer, sizeof buffer);
        if (!got || *got == 0) {
            return all;
        }
        all.append(buffer, *got);
    }
}

// Whatever else the window program's process writes to standard output must not reach the
// channel, where it would break a JSON line; it goes where diagnostics go.
TEST(HostSystemTest, StrayWritesToStandardOutputGoToStandardErrorNotTheChannel) {
    auto spawned = platform::spawn_process(ORLO_HOST_SYSTEM_PROBE, "run");
    ASSERT_TRUE(spawned) << spawned.error();
    std::string output;
    std::thread reader([&] { output = read_all(spawned->stdout_pipe); });
    const std::string errors = read_all(spawned->stderr_pipe);
    reader.join();
    auto exit = spawned->process.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0u);

    EXPECT_EQ(output, "{\"page\":\"connected\"}\n{\"page\":\"loaded\"}\n");
    for (const char *stray : {"stray printf", "stray stream", "stray child", "diagnostic"}) {
        EXPECT_NE(errors.find(stray), std::string::npos) << stray << " in: " << errors;
    }
}

} // namespace
} // namespace orlo
