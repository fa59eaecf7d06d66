/*
 * Checks the runner's contract: jobs run one by one in post order on a thread of its own, a
 * throwing job does not end that thread, and finish() drops what is queued, waits for the job in
 * progress and then runs one last job. Promises with time limits tell the test's thread how far
 * the runner has got, so a broken runner fails a test instead of hanging it at those waits.
 */
#include "shell/command_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orlo::shell {
namespace {

using namespace std::chrono_literals;

TEST(CommandRunner, RunsJobsOneAtATimeInPostOrderOnOneThread) {
    CommandRunner runner;
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        runner.post([&, i] {
            // A count other than zero on entry means that another job is still between its
            // fetch_add and its fetch_sub.
            if (running.fetch_add(1) != 0) {
                overlapped = true;
            }
            std::lock_guard lock(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            running.fetch_sub(1);
        });
    }
    std::promise<void> drained;
    // Posted last, so when it runs the 200 jobs before it are done.
    runner.post([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);

    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 200U);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    EXPECT_FALSE(overlapped);
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    for (const auto &id : threads) {
        EXPECT_EQ(id, threads.front());
    }
}

// Signals when the job holding it is destroyed: dropped unrun, or done with.
class DropSignal {
  public:
    // Not copyable, since each copy's destructor would set the promise again, and a second
    // set_value() throws.
    explicit DropSignal(std::promise<void> &dropped) : m_dropped(dropped) {}
    DropSignal(const DropSignal &) = delete;
    DropSignal &operator=(const DropSignal &) = delete;
    ~DropSignal() { m_dropped.set_value(); }

  private:
    std::promise<void> &m_dropped;
};

TEST(CommandRunner, FinishLetsTheJobInProgressEndThenRunsOnlyTheLastOne) {
    CommandRunner runner;
    std::promise<void> started;
    std::atomic<bool> release{false};
    std::vector<std::string> ran;
    std::mutex mutex;
    const auto note = [&](const std::string &what) {
        std::lock_guard lock(mutex);
        ran.push_back(what);
    };
    runner.post([&] {
        started.set_value();
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
        note("in progress");
    });
    std::promise<void> queued_dropped;
    // Copies of the job share one guard, so the signal comes once, when the last copy is gone.
    runner.post(
        [&, guard = std::make_shared<DropSignal>(queued_dropped)] { note("queued before exit"); });
    // The first job must be running before finish() is called, or it could be dropped as a queued
    // one.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

    // The job in progress ends only once finish() has dropped the queued one.
    std::thread releaser([&] {
        const bool dropped = queued_dropped.get_future().wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(dropped) << "finish() never dropped the queued job";
        release = true;
    });
    runner.finish([&] { note("exit handler"); });
    releaser.join();

    // Dropped at once, since the thread is gone: not kept for later.
    std::promise<void> late_dropped;
    runner.post(
        [&, guard = std::make_shared<DropSignal>(late_dropped)] { note("posted after exit"); });
    // No waiting here: the job must already be destroyed when post() returns.
    EXPECT_EQ(late_dropped.get_future().wait_for(0s), std::future_status::ready);

    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"in progress", "exit handler"}));
}

TEST(CommandRunner, AThrowingJobDoesNotStopTheThread) {
    CommandRunner runner;
    runner.post([] { throw std::runtime_error("stray"); });
    std::promise<void> after;
    runner.post([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

} // namespace
} // namespace orlo::shell
