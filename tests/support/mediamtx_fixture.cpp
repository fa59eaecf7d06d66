#include "support/mediamtx_fixture.h"

#include "platform/env.h"
#include "support/held_socket.h"
#include "support/scoped_env.h"

#include <stdexcept>

namespace orlo::test {

std::filesystem::path fake_mediamtx_program() { return ORLO_FAKE_MEDIAMTX; }
std::filesystem::path mediamtx_template() { return ORLO_MEDIAMTX_TEMPLATE; }

MediaMtxResources::MediaMtxResources()
    : m_resources(m_temp.path() / "resources"), m_recordings(m_temp.path() / "recordings"),
      // Test programs run side by side, and each start checks its ports by binding them for
      // a moment: a port shared between two of them could be found "in use" by the other.
      m_ports(free_ports(3)) {
    std::filesystem::create_directories(m_resources);
    const auto program = fake_mediamtx_program();
    // Keep the ".exe" of a Windows build: the supervisor starts "mediamtx.exe" when it exists.
    std::filesystem::copy_file(program, m_resources / ("mediamtx" + program.extension().string()));
    std::filesystem::copy_file(mediamtx_template(), m_resources / "mediamtx.yml");
}

nlohmann::json MediaMtxResources::settings() const {
    // "tavrin-web-read" and "tavrin-extension-publish" with 48 hexadecimal digits each.
    return {
        {"webrtcPort", std::to_string(m_ports[0])},
        {"playbackPort", std::to_string(m_ports[1])},
        {"controlApiPort", std::to_string(m_ports[2])},
        {"outputDirectory", m_recordings.string()},
        {"retentionGigabytes", "10"},
        {"recordSegmentDuration", "10m"},
        {"webAuth", "Basic dGF2cmluLXdlYi1yZWFkOjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1"
                    "Njc4OWFiY2RlZg=="},
        {"extensionAuth", "Basic dGF2cmluLWV4dGVuc2lvbi1wdWJsaXNoOmZlZGNiYTk4NzY1NDMyMTBmZWRjYmE5"
                          "ODc2NTQzMjEwZmVkY2JhOTg3NjU0MzIxMA=="},
    };
}

std::filesystem::path config_file_of_this_process() {
    auto temp = platform::temp_directory();
    if (!temp) {
        throw std::runtime_error(temp.error());
    }
    return *temp / ("tavrin-mediamtx-" + std::to_string(platform::process_id()) + ".yml");
}

FakeScript::FakeScript(const std::string &script) {
    set_process_env("FAKE_MEDIAMTX_SCRIPT", script);
}

FakeScript::~FakeScript() { set_process_env("FAKE_MEDIAMTX_SCRIPT", std::nullopt); }

} // namespace orlo::test
