/*
 * Runs posted jobs in order on one thread that sleeps while the queue is empty; closing swaps the
 * queue for one optional final job, and the thread ends once that has run.
 */
#include "shell/command_runner.h"

namespace orlo::shell {

// m_thread is declared last, so the mutex, condition and queue exist before run() touches them.
CommandRunner::CommandRunner() : m_thread([this] { run(); }) {}

CommandRunner::~CommandRunner() { finish({}); }

void CommandRunner::post(Job job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_finishing) {
            return;
        }
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void CommandRunner::close(const Job &last) {
    {
        std::lock_guard lock(m_mutex);
        if (m_finishing) {
            return;
        }
        m_finishing = true;
        m_queue.clear();
        if (last) {
            m_queue.push_back(last);
        }
    }
    m_wake.notify_one();
}

void CommandRunner::finish(const Job &last) {
    close(last);
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CommandRunner::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_queue.empty() || m_finishing; });
            // Empty here means finishing: a final job is taken and run first, and the next pass
            // ends the thread.
            if (m_queue.empty()) {
                return;
            }
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        try {
            job();
        } catch (...) {
            // A job answers its own failures; one that throws anyway must not end the thread.
        }
    }
}

} // namespace orlo::shell
