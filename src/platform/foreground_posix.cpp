#include "platform/foreground.h"

namespace orlo::platform {

// Window managers here give focus to a window that asks for it; there is no right to hand on.
void allow_foreground(std::uint64_t process_id) { (void)process_id; }

void allow_any_foreground() {}

} // namespace orlo::platform
