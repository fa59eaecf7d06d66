#include "core/storage_manager.h"

#include "common/utf8_path.h"
#include "core/events.h"
#include "core/recordings.h"
#include "platform/file_tree.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

namespace orlo {
namespace {

// Claims, after the settle wait, that this manager's limit has stood; a manager replaced in
// the meantime claims nothing and passes no more.
bool claim_standing(ProcessState &state, std::uint64_t limit, std::uint64_t generation) {
    auto limits = state.storage_limits->lock();
    if (!limits || (*limits)->generation != generation) {
        return false;
    }
    (*limits)->standing_bytes = limit;
    return true;
}

void run_worker(App app, std::filesystem::path folder, std::uint64_t limit,
                std::shared_ptr<StopChannel> channel, std::chrono::milliseconds interval,
                std::chrono::milliseconds settle, std::uint64_t generation) {
    // A lowered limit deletes nothing until it has stood a while: a limit typed digit by
    // digit ("250" passes through "2") must not cost the recordings beyond its first digit.
    if (settle.count() > 0 &&
        (channel->wait_for_stop(settle) || !claim_standing(*app.state, limit, generation))) {
        return;
    }
    for (;;) {
        storage_manager_pass(app, folder, limit);
        // Returns at once when a stop came during the pass or the handle is gone.
        if (channel->wait_for_stop(interval)) {
            return;
        }
    }
}

void sort_oldest_first(std::vector<RecordingFile>::iterator begin,
                       std::vector<RecordingFile>::iterator end) {
    std::stable_sort(begin, end, [](const RecordingFile &a, const RecordingFile &b) {
        return a.modified < b.modified;
    });
}

Status delete_recording(const RecordingFile &file, RetentionResult &removed) {
    if (Status deleted = platform::delete_file(file.path); !deleted) {
        return make_error("Could not remove old recording " + path_to_utf8(file.path) + ": " +
                          deleted.error());
    }
    ++removed.files_deleted;
    removed.bytes_deleted += file.size;
    return {};
}

Result<std::vector<RecordingFile>> list_recordings(const std::filesystem::path &folder) {
    auto files = collect_recording_files(folder);
    if (!files) {
        return make_error("Could not inspect recordings: " + files.error());
    }
    return files;
}

// Deletes the oldest of `files` until the rest add up to no more than the limit; `kept` is
// then the index of the first file left, in the order the files now have.
Result<RetentionResult> limit_step(std::vector<RecordingFile> &files, std::uint64_t limit_bytes,
                                   std::size_t &kept) {
    RetentionResult removed;
    kept = 0;
    std::uint64_t total = 0;
    for (const auto &file : files) {
        total += file.size;
    }
    if (total <= limit_bytes) {
        return removed;
    }
    sort_oldest_first(files.begin(), files.end());
    for (; kept < files.size() && total > limit_bytes; ++kept) {
        if (Status deleted = delete_recording(files[kept], removed); !deleted) {
            return std::move(deleted).take_error();
        }
        total -= files[kept].size;
    }
    return removed;
}

// Deletes the oldest of files[from..] while `free_bytes` stays below the reserve and more than
// one file is left, adding each deleted size to `free_bytes`.
Result<RetentionResult> reserve_step(std::vector<RecordingFile> &files, std::size_t from,
                                     std::uint64_t reserve_bytes, std::uint64_t &free_bytes) {
    RetentionResult removed;
    if (free_bytes >= reserve_bytes) {
        return removed;
    }
    const auto first = files.begin() + static_cast<std::ptrdiff_t>(from);
    sort_oldest_first(first, files.end());
    // The last in this order is the newest: the segment MediaMTX is writing. It stays.
    for (std::size_t next = from; free_bytes < reserve_bytes && files.size() - next > 1; ++next) {
        if (Status deleted = delete_recording(files[next], removed); !deleted) {
            return std::move(deleted).take_error();
        }
        const std::uint64_t size = files[next].size;
        free_bytes = free_bytes > UINT64_MAX - size ? UINT64_MAX : free_bytes + size;
    }
    return removed;
}

// Samples beyond this many are dropped oldest first: a status refresh takes them every few
// seconds, so only a host that never refreshes gets near it.
constexpr std::size_t kept_samples = 64;

void keep_recordings_sample(ProcessState &state, const std::filesystem::path &folder,
                            const RetentionPass &pass) {
    RecordingsSample sample;
    sample.at = std::chrono::steady_clock::now();
    sample.folder = folder;
    sample.listed_bytes = pass.listed_bytes;
    sample.deleted_bytes = pass.limit.bytes_deleted + pass.reserve.bytes_deleted;
    sample.free_bytes = pass.free_bytes;
    sample.reserve_bytes = pass.reserve_bytes;
    if (auto samples = state.recordings_samples.lock()) {
        auto &kept = **samples;
        if (kept.size() >= kept_samples) {
            kept.erase(kept.begin());
        }
        kept.push_back(std::move(sample));
    }
}

std::string removed_text(const RetentionResult &removed) {
    return "Removed " + std::to_string(removed.files_deleted) + " old recording chunk(s) (" +
           std::to_string(removed.bytes_deleted) + " bytes)";
}

} // namespace

Result<StorageManagerHandle> start_storage_manager(const StorageSettings &settings,
                                                   const App &app) {
    return start_storage_manager(settings, app, app.storage_timing.pass_interval);
}

Result<StorageManagerHandle> start_storage_manager(const StorageSettings &settings, const App &app,
                                                   std::chrono::milliseconds pass_interval) {
    auto target = resolve_storage_target(settings);
    if (!target) {
        return std::move(target).take_error();
    }
    // A limit not lower than the one that stood passes at once; a lower one waits to stand.
    std::chrono::milliseconds settle{0};
    std::uint64_t generation = 0;
    if (auto limits = app.state->storage_limits->lock()) {
        generation = ++(*limits)->generation;
        const auto &standing = (*limits)->standing_bytes;
        if (standing && target->limit_bytes < *standing) {
            settle = app.storage_timing.settle;
        } else {
            (*limits)->standing_bytes = target->limit_bytes;
        }
    } else {
        return make_error(process_state_unavailable);
    }
    auto channel = std::make_shared<StopChannel>();
    std::thread(run_worker, app, target->folder, target->limit_bytes, channel, pass_interval,
                settle, generation)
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
    if (!platform::path_exists(folder)) {
        return RetentionResult{};
    }
    auto files = list_recordings(folder);
    if (!files) {
        return std::move(files).take_error();
    }
    std::size_t kept = 0;
    return limit_step(*files, limit_bytes, kept);
}

Result<RetentionPass> run_retention_pass(const std::filesystem::path &folder,
                                         std::uint64_t limit_bytes) {
    std::vector<RecordingFile> files;
    if (platform::path_exists(folder)) {
        auto listed = list_recordings(folder);
        if (!listed) {
            return std::move(listed).take_error();
        }
        files = std::move(*listed);
    }
    // Measured once, next to the listing; each deletion then adds its size. A file system
    // that frees space late cannot make the pass delete more than the sizes account for.
    const std::optional<std::uint64_t> measured = recordings_free_bytes(folder);

    RetentionPass pass;
    for (const auto &file : files) {
        pass.listed_bytes += file.size;
    }
    std::size_t kept = 0;
    auto limit = limit_step(files, limit_bytes, kept);
    if (!limit) {
        return std::move(limit).take_error();
    }
    pass.limit = *limit;
    pass.reserve_bytes = disk_reserve_bytes(std::span<const RecordingFile>(files).subspan(kept));
    if (!measured) {
        return pass;
    }
    std::uint64_t free_bytes = *measured + pass.limit.bytes_deleted;
    auto reserve = reserve_step(files, kept, pass.reserve_bytes, free_bytes);
    if (!reserve) {
        return std::move(reserve).take_error();
    }
    pass.reserve = *reserve;
    pass.free_bytes = free_bytes;
    return pass;
}

void storage_manager_pass(const App &app, const std::filesystem::path &folder,
                          std::uint64_t limit_bytes) {
    Host &host = *app.host;
    auto pass = run_retention_pass(folder, limit_bytes);
    if (!pass) {
        emit_log(host, pass.error(), LogKind::error);
    } else {
        if (pass->limit.files_deleted > 0) {
            emit_log(host, removed_text(pass->limit) + " to stay within the storage limit.",
                     LogKind::notice);
        }
        if (pass->reserve.files_deleted > 0) {
            emit_log(host,
                     removed_text(pass->reserve) + " to keep " +
                         gigabytes_text(pass->reserve_bytes) + " GB free on the disk.",
                     LogKind::notice);
        }
        std::atomic<bool> &told = app.state->disk_shortfall_told;
        if (pass->free_bytes && *pass->free_bytes >= pass->reserve_bytes) {
            told.store(false);
        } else if (pass->free_bytes && !told.exchange(true)) {
            const std::string warning = "Only " + gigabytes_text(*pass->free_bytes) +
                                        " GB free on the disk of the recordings folder; "
                                        "recording stops when it is full.";
            emit_log(host, warning, LogKind::error);
            host.notify_user("Disk almost full", warning);
        }
        keep_recordings_sample(*app.state, folder, *pass);
    }
    refresh_storage_label(*app.state, folder, limit_bytes);
}

namespace {

// A restart brings MediaMTX back with the folder and limit of the last accepted edit.
void record_storage_in_force(ProcessState &state, const StorageSettings &settings) {
    if (auto in_force = state.settings_in_force->lock()) {
        if ((*in_force)->has_value()) {
            (*in_force)->value().outputDirectory = settings.outputDirectory;
            (*in_force)->value().retentionGigabytes = settings.retentionGigabytes;
        }
    }
}

} // namespace

Status update_storage_manager(const StorageSettings &settings, const App &app) {
    ProcessState &state = *app.state;
    // Held through the replacement, so that an end of MediaMTX handled meanwhile cannot leave
    // a new storage manager running without a server.
    auto child = state.child->lock();
    if (!child) {
        return make_error(process_state_unavailable);
    }
    if (!**child) {
        // Nothing to replace; a restart that waits takes the edit with it. Settings that would
        // be rejected are not taken.
        if (resolve_storage_target(settings)) {
            record_storage_in_force(state, settings);
        }
        return {};
    }
    stop_storage_manager(state);
    auto handle = start_storage_manager(settings, app);
    if (!handle) {
        return std::move(handle).take_error();
    }
    {
        auto slot = state.storage_manager->lock();
        if (!slot) {
            return make_error(process_state_unavailable); // the new handle goes, its worker ends
        }
        **slot = std::move(*handle);
    }
    record_storage_in_force(state, settings);
    return {};
}

} // namespace orlo
