/*
 * Passes on the right to take the foreground through AllowSetForegroundWindow and ignores its
 * result.
 */
#include "platform/foreground.h"

#include <windows.h>

namespace orlo::platform {

void allow_foreground(std::uint64_t process_id) {
    (void)AllowSetForegroundWindow(static_cast<DWORD>(process_id));
}

void allow_any_foreground() { (void)AllowSetForegroundWindow(ASFW_ANY); }

} // namespace orlo::platform
