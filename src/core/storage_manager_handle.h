#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace orlo {

// The link between a storage manager handle and its worker. The worker waits on it between
// passes; a stop request or the handle being discarded wakes it for good.
class StopChannel {
  public:
    void request_stop();
    void close();

    // Waits up to `interval`. Returns true when the worker should end.
    bool wait_for_stop(std::chrono::milliseconds interval);
    bool should_stop();

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
};

// Owned by the storage-manager slot. Discarding it (destroying it) ends its worker too.
class StorageManagerHandle {
  public:
    explicit StorageManagerHandle(std::shared_ptr<StopChannel> channel)
        : m_channel(std::move(channel)) {}
    StorageManagerHandle(StorageManagerHandle &&) noexcept = default;
    StorageManagerHandle &operator=(StorageManagerHandle &&other) noexcept {
        if (this != &other) {
            release();
            m_channel = std::move(other.m_channel);
        }
        return *this;
    }
    StorageManagerHandle(const StorageManagerHandle &) = delete;
    StorageManagerHandle &operator=(const StorageManagerHandle &) = delete;
    ~StorageManagerHandle() { release(); }

    void request_stop() {
        if (m_channel) {
            m_channel->request_stop();
        }
    }

  private:
    void release() {
        if (m_channel) {
            m_channel->close();
            m_channel.reset();
        }
    }
    std::shared_ptr<StopChannel> m_channel;
};

} // namespace orlo
