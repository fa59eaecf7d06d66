#include "support/scoped_env.h"

#include "platform/env.h"

namespace orlo::test {

ScopedEnv::~ScopedEnv() {
    // Newest first, so a variable touched twice ends with its first saved value.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        set_process_env(it->first, it->second);
    }
}

void ScopedEnv::set(const std::string &name, const std::string &value) {
    remember(name);
    set_process_env(name, value);
}

void ScopedEnv::unset(const std::string &name) {
    remember(name);
    set_process_env(name, std::nullopt);
}

void ScopedEnv::remember(const std::string &name) {
    m_saved.emplace_back(name, platform::get_env(name));
}

} // namespace orlo::test
