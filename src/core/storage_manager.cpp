#include "core/storage_manager.h"

#include "common/utf8_path.h"
#include "core/events.h"
#include "core/recordings.h"
#include "platform/file_tree.h"

#include <algorithm>
#include <memory>
#include <thread>

namespace orlo {
namespace {

constexpr std::chrono::milliseconds default_pass_interval{10'000};

void run_worker(App app, std::filesystem::path folder, std::uint64_t limit,
                std::shared_ptr<StopChannel> channel, std::chrono::milliseconds interval) {
    for (;;) {
        auto pass = enforce_storage_limit(folder, limit);
        if (!pass) {
            emit_log(*app.host, pass.error(), LogKind::error);
        } else if (pass->files_deleted > 0) {
            emit_log(*app.host,
                     "Removed " + std::to_string(pass->files_deleted) +
                         " old recording chunk(s) (" + std::to_string(pass->bytes_deleted) +
                         " bytes) to stay within the storage limit.",
                     LogKind::notice);
        }
        refresh_storage_label(*app.state, folder, limit);
        // Returns at once when a stop came during the pass or the handle is gone.
        if (channel->wait_for_stop(interval)) {
            return;
        }
    }
}

} // namespace

Result<StorageManagerHandle> start_storage_manager(const StorageSettings &settings,
                                                   const App &app) {
    return start_storage_manager(settings, app, default_pass_interval);
}

Result<StorageManagerHandle> start_storage_manager(const StorageSettings &settings, const App &app,
                                                   std::chrono::milliseconds pass_interval) {
    auto target = resolve_storage_target(settings);
    if (!target) {
        return std::move(target).take_error();
    }
    auto channel = std::make_shared<StopChannel>();
    std::thread(run_worker, app, target->folder, target->limit_bytes, channel, pass_interval)
        .detach();
    return StorageManagerHandle(std::move(channel));
}

void stop_storage_manager(ProcessState &state) {
    std::optional<StorageManagerHandle> handle;
    {
        auto slot = state.storage_manager->lock();
        if (!slot) {
            return;
        }
        handle = std::move(**slot);
        (*slot)->reset();
    }
    if (handle) {
        handle->request_stop();
    }
}

Result<RetentionResult> enforce_storage_limit(const std::filesystem::path &folder,
                                              std::uint64_t limit_bytes) {
    RetentionResult result;
    if (!platform::path_exists(folder)) {
        return result;
    }
    auto files = collect_recording_files(folder);
    if (!files) {
        return make_error("Could not inspect recordings: " + files.error());
    }
    std::uint64_t total = 0;
    for (const auto &file : *files) {
        total += file.size;
    }
    if (total <= limit_bytes) {
        return result;
    }
    std::stable_sort(
        files->begin(), files->end(),
        [](const RecordingFile &a, const RecordingFile &b) { return a.modified < b.modified; });
    for (const auto &file : *files) {
        if (total <= limit_bytes) {
            break;
        }
        if (Status deleted = platform::delete_file(file.path); !deleted) {
            return make_error("Could not remove old recording " + path_to_utf8(file.path) + ": " +
                              deleted.error());
        }
        total -= file.size;
        ++result.files_deleted;
        result.bytes_deleted += file.size;
    }
    return result;
}

Status update_storage_manager(const StorageSettings &settings, const App &app) {
    ProcessState &state = *app.state;
    auto running = server_recorded(state);
    if (!running) {
        return std::move(running).take_error();
    }
    if (!*running) {
        return {};
    }
    stop_storage_manager(state);
    auto handle = start_storage_manager(settings, app);
    if (!handle) {
        return std::move(handle).take_error();
    }
    auto slot = state.storage_manager->lock();
    if (!slot) {
        return make_error(process_state_unavailable); // the new handle goes, and its worker ends
    }
    **slot = std::move(*handle);
    return {};
}

} // namespace orlo
