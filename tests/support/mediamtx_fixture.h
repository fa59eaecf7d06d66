#pragma once

#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orlo::test {

// A resource directory holding the project's MediaMTX template and the MediaMTX stand-in under
// the program's name, plus a recordings directory, all removed afterwards.
class MediaMtxResources {
  public:
    MediaMtxResources();

    const std::filesystem::path &resources() const { return m_resources; }
    const std::filesystem::path &recordings() const { return m_recordings; }
    const std::filesystem::path &root() const { return m_temp.path(); }

    // The `settings` argument of start_server that the page would send for this set-up.
    nlohmann::json settings() const;

  private:
    TempDir m_temp;
    std::filesystem::path m_resources;
    std::filesystem::path m_recordings;
    std::vector<std::uint16_t> m_ports; // WHIP/WebRTC, playback, control API
};

// The stand-in program and the project's template as built and checked in.
std::filesystem::path fake_mediamtx_program();
std::filesystem::path mediamtx_template();

// Where start_server writes the configuration file of this process.
std::filesystem::path config_file_of_this_process();

// Sets FAKE_MEDIAMTX_SCRIPT for children started from now on, and clears it when it goes.
class FakeScript {
  public:
    explicit FakeScript(const std::string &script);
    FakeScript(const FakeScript &) = delete;
    FakeScript &operator=(const FakeScript &) = delete;
    ~FakeScript();
};

} // namespace orlo::test
