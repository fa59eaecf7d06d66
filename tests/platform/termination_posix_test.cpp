#include "platform/termination.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace orlo::platform {
namespace {

using namespace std::chrono_literals;

// Runs in a child process of its own, since the watch is once per process. Answers the exit
// code: 0 when every request reached the callback, else the step that went wrong, told on
// standard error.
int watch_and_request() {
    std::mutex mutex;
    std::condition_variable changed;
    int requests = 0;
    bool first_may_end = false;
    bool on_main_thread = false;
    const auto main_thread = std::this_thread::get_id();
    const auto fail = [](int code, const char *what) {
        std::fprintf(stderr, "%s\n", what);
        return code;
    };

    const bool watching = watch_termination_requests([&] {
        std::unique_lock<std::mutex> lock(mutex);
        on_main_thread = on_main_thread || std::this_thread::get_id() == main_thread;
        ++requests;
        changed.notify_all();
        // The first request is slow to handle: the ones that come meanwhile must wait, not
        // go missing.
        (void)changed.wait_for(lock, 10s, [&] { return first_may_end; });
    });
    if (!watching) {
        return fail(10, "the first call did not watch");
    }
    if (watch_termination_requests([] { std::_Exit(11); })) {
        return fail(12, "a second call answered true");
    }

    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    // raise() runs the handler before it returns, so each request is in before the next.
    std::raise(SIGTERM);
    lock.lock();
    if (!changed.wait_for(lock, 10s, [&] { return requests == 1; })) {
        return fail(20, "SIGTERM never reached the callback");
    }
    lock.unlock();
    std::raise(SIGINT);
    std::raise(SIGTERM);
    lock.lock();
    first_may_end = true;
    changed.notify_all();
    if (!changed.wait_for(lock, 10s, [&] { return requests == 3; })) {
        return fail(30, "a request made while one was handled went missing");
    }
    if (on_main_thread) {
        return fail(40, "the callback ran on the thread the signal interrupted");
    }
    return 0;
}

TEST(Termination, EachRequestReachesTheCallbackOnItsOwnThreadAndTheProcessLivesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code says what it saw; SIGTERM's default would end it by the signal.
    EXPECT_EXIT(std::_Exit(watch_and_request()), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace orlo::platform
