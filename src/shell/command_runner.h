#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orlo::shell {

// The one thread that runs command bodies: one job at a time, in the order they were posted,
// so bodies never overlap and the UI thread never waits on one. It lives until the
// application ends, which matters on Linux: a MediaMTX started from it is tied to its life.
class CommandRunner {
  public:
    using Job = std::function<void()>;

    CommandRunner();
    CommandRunner(const CommandRunner &) = delete;
    CommandRunner &operator=(const CommandRunner &) = delete;
    // Finishes as finish() would, with nothing to run last.
    ~CommandRunner();

    // Queues `job` behind every job posted before. Any thread; never blocks for long. After
    // finish() has been called the job is dropped.
    void post(Job job);

    // Drops the jobs still queued and queues `last` as the final one; later posts are dropped.
    // Does not wait, so that what the job in progress waits for can be released afterwards
    // without a queued job slipping in. Any thread; only the first call counts.
    void close(const Job &last);

    // Closes as close(last) does (nothing more when already closed), lets the job in progress
    // end, runs the final job, then ends the thread. Blocks until then. Call once, from any
    // thread but the runner's own.
    void finish(const Job &last);

  private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    bool m_finishing = false;
    std::thread m_thread;
};

} // namespace orlo::shell
