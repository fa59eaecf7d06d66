#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orlo::test {

// Sets or removes process environment variables for one test and puts every touched variable
// back as it was when the object goes. Not for tests that run threads reading the environment.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv();

    void set(const std::string &name, const std::string &value);
    void unset(const std::string &name);

  private:
    void remember(const std::string &name);

    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Sets the variable, or removes it when `value` is nothing, in the environment the platform
// layer reads (on Windows the process's own block, not the C runtime's copy).
void set_process_env(const std::string &name, const std::optional<std::string> &value);

} // namespace orlo::test
