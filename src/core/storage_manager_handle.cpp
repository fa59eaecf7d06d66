/*
 * Implements a one-way stop signal: a flag set under the mutex, and not cleared by these methods,
 * that ends timed waits early.
 */
#include "core/storage_manager_handle.h"

namespace orlo {

void StopChannel::request_stop() { close(); }

void StopChannel::close() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stopped = true;
    }
    m_changed.notify_all();
}

bool StopChannel::wait_for_stop(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate also catches a stop requested before the wait began.
    return m_changed.wait_for(lock, interval, [this] { return m_stopped; });
}

bool StopChannel::should_stop() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_stopped;
}

} // namespace orlo
