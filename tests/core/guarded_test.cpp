/*
 * Covers a value that is reached by locking it and refuses further locks once an exception has
 * passed through a holder, and a stop channel on which a worker sleeps until its handle asks it to
 * stop or is destroyed.
 */
#include "core/guarded.h"
#include "core/storage_manager_handle.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace orlo {
namespace {

TEST(Guarded, AnExceptionWhileHeldPoisonsTheSlotForGood) {
    Guarded<int> slot(1);
    try {
        auto held = slot.lock();
        **held = 2;
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error &) {
    }
    EXPECT_FALSE(slot.lock().has_value());
    // Asked again because a failed lock must not clear the poison.
    EXPECT_FALSE(slot.lock().has_value());
}

TEST(Guarded, AnExceptionOutsideTheLockLeavesItUsable) {
    Guarded<int> slot(1);
    try {
        { auto held = slot.lock(); }
        throw std::runtime_error("after release");
    } catch (const std::runtime_error &) {
    }
    auto held = slot.lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(**held, 1);
}

TEST(Guarded, SerialisesWriters) {
    Guarded<int> slot(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // The guard lives to the end of the statement, so reading, adding and writing
                // happen under one lock and 4 threads times 1000 gives exactly 4000.
                ++**slot.lock();
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(**slot.lock(), 4000);
}

TEST(StorageManagerHandle, StopRequestAndDiscardBothWakeTheWorker) {
    for (bool discard : {false, true}) {
        auto channel = std::make_shared<StopChannel>();
        std::optional<StorageManagerHandle> handle(std::in_place, channel);
        // The worker shares ownership of the channel, which therefore outlives the discarded
        // handle.
        std::thread worker(
            [channel] { EXPECT_TRUE(channel->wait_for_stop(std::chrono::hours(1))); });
        if (discard) {
            handle.reset();
        } else {
            handle->request_stop();
        }
        worker.join();
        EXPECT_TRUE(channel->should_stop());
    }
}

} // namespace
} // namespace orlo
