/*
 * Changes the process environment through setenv and unsetenv, overwriting a value that is already
 * there.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace orlo::test {

void set_process_env(const std::string &name, const std::optional<std::string> &value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

} // namespace orlo::test
