#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

namespace orlo::platform {

// A stand-in consulted before an operation touches the system: tests reach failures that
// their rights cannot produce, and the fuzz targets keep every effect inside their scratch
// folder. It is asked with the path the operation is about to use and answers an OS error
// code: non-zero makes the operation fail with that code without touching anything, 0 lets
// it go ahead. Set nothing to clear it. Any thread.
using PathFault = std::function<int(const std::filesystem::path &)>;

namespace detail {

// One slot per operation, told apart by a tag type. Most operations take an OS error code as
// the stand-in's answer; an operation that reports a value can take a richer one, whose
// default-constructed form means "go ahead".
template <typename Operation, typename Answer = int> class FaultSlot {
  public:
    using Fault = std::function<Answer(const std::filesystem::path &)>;

    static FaultSlot &instance() {
        static FaultSlot slot;
        return slot;
    }

    void set(Fault fault) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_fault = std::move(fault);
    }

    // The fault may block (tests hold an operation open with it), so it runs outside the lock.
    Answer ask(const std::filesystem::path &path) {
        Fault fault;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            fault = m_fault;
        }
        return fault ? fault(path) : Answer{};
    }

  private:
    std::mutex m_mutex;
    Fault m_fault;
};

} // namespace detail
} // namespace orlo::platform
