#pragma once

#include "core/child_process.h"
#include "platform/process.h"

#include <memory>

namespace orlo {

// "exit code: N" (or its "0x" form) for an exit code, "signal: N (SIGNAME)" for a signal.
std::string exit_status_text(const platform::ProcessExit &exit);

// The child process record of a launched MediaMTX, over the platform's process.
class MediaMtxProcess : public ChildProcessRecord {
  public:
    explicit MediaMtxProcess(platform::Process process) : m_process(std::move(process)) {}

    Result<std::optional<ExitStatus>> try_wait() override;
    Status terminate() override;
    Status wait() override;

  private:
    platform::Process m_process;
};

} // namespace orlo
