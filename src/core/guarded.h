#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orlo {

// A value behind its own mutex. When an exception escapes while the lock is held the slot
// becomes poisoned for good, and every later lock() reports it, so no one goes on with a
// value that may have been left half-changed.
template <typename T> class Guarded {
  public:
    class Lock {
      public:
        Lock(Lock &&other) noexcept
            : m_lock(std::move(other.m_lock)), m_owner(std::exchange(other.m_owner, nullptr)),
              m_exceptions_at_lock(other.m_exceptions_at_lock) {}
        Lock &operator=(Lock &&) = delete;
        Lock(const Lock &) = delete;
        ~Lock() {
            if (m_owner != nullptr && std::uncaught_exceptions() > m_exceptions_at_lock) {
                m_owner->m_poisoned = true;
            }
        }
        T &operator*() { return m_owner->m_value; }
        T *operator->() { return &m_owner->m_value; }

      private:
        friend class Guarded;
        explicit Lock(Guarded &owner)
            : m_lock(owner.m_mutex), m_owner(&owner),
              m_exceptions_at_lock(std::uncaught_exceptions()) {}
        std::unique_lock<std::mutex> m_lock;
        Guarded *m_owner;
        int m_exceptions_at_lock;
    };

    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    // Blocks until the slot is free. Returns nothing when the slot is poisoned; the mutex is
    // released again before returning in that case.
    std::optional<Lock> lock() {
        Lock held(*this);
        if (m_poisoned) {
            return std::nullopt;
        }
        return std::optional<Lock>(std::move(held));
    }

    // Marks the slot poisoned, as a holder failing mid-change would. Used by tests.
    void poison() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_poisoned = true;
    }

  private:
    std::mutex m_mutex;
    T m_value{};
    bool m_poisoned = false;
};

template <typename T> using SharedSlot = std::shared_ptr<Guarded<T>>;

} // namespace orlo
