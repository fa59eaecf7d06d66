#include "core/supervisor.h"

#include "common/utf8_path.h"
#include "core/events.h"
#include "core/exit_monitor.h"
#include "core/mediamtx_config.h"
#include "core/mediamtx_process.h"
#include "core/output_reader.h"
#include "core/port_check.h"
#include "core/storage_manager.h"
#include "platform/fs.h"
#include "platform/process.h"

#include <system_error>

namespace orlo {
namespace {

using OrderedJson = nlohmann::ordered_json;

bool path_exists(const std::filesystem::path &path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// A Windows bundle holds only "mediamtx.exe", which is what gets started; requiring a bare
// "mediamtx" beside it would refuse every real Windows installation. Only programs get this
// second name: a data file such as the template is found by its own name alone.
bool resource_exists(const std::filesystem::path &path, ResourceKind kind) {
    if (path_exists(path)) {
        return true;
    }
    std::filesystem::path with_exe = path;
    with_exe += ".exe";
    return kind == ResourceKind::program && path_exists(with_exe);
}

// The program file to start: the resource itself, or its ".exe" twin when there is one.
std::filesystem::path program_file(const std::filesystem::path &resource) {
    std::filesystem::path with_exe = resource;
    with_exe += ".exe";
    return path_exists(with_exe) ? with_exe : resource;
}

} // namespace

Result<std::filesystem::path> resolve_resource(Host &host, std::string_view name,
                                               ResourceKind kind) {
    auto directory = host.resource_directory();
    if (!directory) {
        return make_error("Could not find application resources: " + directory.error());
    }
    const std::filesystem::path first = *directory / path_from_utf8(name);
    if (resource_exists(first, kind)) {
        return first;
    }
    if (auto development = host.development_resource_directory()) {
        std::filesystem::path second = *development / path_from_utf8(name);
        if (resource_exists(second, kind)) {
            return second;
        }
    }
    return make_error("Bundled resource is missing: " + path_to_utf8(first));
}

Result<OrderedJson> start_server(const App &app, const ServerSettings &settings) {
    ProcessState &state = *app.state;
    // Held through the launch, so that no one else can start, stop or tidy meanwhile.
    auto child_lock = state.child->lock();
    if (!child_lock) {
        return make_error(process_state_unavailable);
    }
    if (**child_lock) {
        auto ended = (**child_lock)->try_wait();
        if (!ended || !ended->has_value()) {
            return make_error(already_running_message);
        }
        // It ended before anyone looked: reported now, once, and started anew below. The
        // start is what the user asked for, so no restart follows.
        report_server_end(app, **child_lock, **ended, AfterEnd::nothing);
    }

    auto template_path = resolve_resource(*app.host, "mediamtx.yml", ResourceKind::file);
    if (!template_path) {
        return std::move(template_path).take_error();
    }
    auto program = resolve_resource(*app.host, "mediamtx", ResourceKind::program);
    if (!program) {
        return std::move(program).take_error();
    }
    auto template_text = read_mediamtx_template(*template_path);
    if (!template_text) {
        return std::move(template_text).take_error();
    }
    auto config_text = build_mediamtx_config(*template_text, settings);
    if (!config_text) {
        return std::move(config_text).take_error();
    }
    // Another program on one of the ports would otherwise show only as MediaMTX's own exit.
    if (Status free = check_listener_ports(settings); !free) {
        return std::move(free).take_error();
    }
    auto config_file = write_mediamtx_config(*config_text);
    if (!config_file) {
        return std::move(config_file).take_error();
    }

    auto spawned = platform::spawn_process(program_file(*program), *config_file);
    if (!spawned) {
        (void)platform::remove_file(*config_file);
        return make_error("Could not start MediaMTX: " + spawned.error());
    }
    auto record = std::make_unique<MediaMtxProcess>(std::move(spawned->process));
    const ChildProcessRecord *watched = record.get();
    **child_lock = std::move(record);
    ++state.server_starts;

    // From here on MediaMTX runs and stays recorded whatever fails; the pipes close with
    // `spawned` when the command ends early.
    {
        auto running = state.running_settings->lock();
        if (!running) {
            return make_error(process_state_unavailable);
        }
        **running = RunningSettings::from(settings);
    }
    if (auto in_force = state.settings_in_force->lock()) {
        **in_force = settings;
    }
    {
        auto config_slot = state.config_file.lock();
        if (!config_slot) {
            return make_error(process_state_unavailable);
        }
        **config_slot = *config_file;
    }
    auto storage = start_storage_manager(
        StorageSettings{settings.outputDirectory, settings.retentionGigabytes}, app);
    if (!storage) {
        return std::move(storage).take_error();
    }
    {
        auto storage_slot = state.storage_manager->lock();
        if (!storage_slot) {
            return make_error(process_state_unavailable);
        }
        **storage_slot = std::move(*storage);
    }
    child_lock.reset();

    // Told before MediaMTX's own lines are read, so that its first line follows the notice
    // and the state instead of slipping in between them; the pipes hold what it writes
    // meanwhile.
    emit_log(*app.host, "MediaMTX process started.", LogKind::notice);
    emit_state(*app.host, true);
    start_output_reader(app, std::move(spawned->stdout_pipe), LogKind::notice);
    start_output_reader(app, std::move(spawned->stderr_pipe), LogKind::error);
    start_exit_monitor(app, watched);
    return OrderedJson(nullptr);
}

Result<OrderedJson> stop_server(const App &app) {
    ProcessState &state = *app.state;
    auto child_lock = state.child->lock();
    if (!child_lock) {
        return make_error(process_state_unavailable);
    }
    std::unique_ptr<ChildProcessRecord> record = std::move(**child_lock);
    stop_storage_manager(state);
    if (!record) {
        return OrderedJson(nullptr);
    }
    if (auto ended = record->terminate(); !ended) {
        return make_error("Could not stop MediaMTX: " + ended.error());
    }
    (void)record->wait();
    {
        auto running = state.running_settings->lock();
        if (!running) {
            return make_error(process_state_unavailable);
        }
        (*running)->reset();
    }
    {
        auto config_slot = state.config_file.lock();
        if (!config_slot) {
            return make_error(process_state_unavailable);
        }
        std::optional<std::filesystem::path> config_file = std::move(**config_slot);
        (*config_slot)->reset();
        if (config_file) {
            (void)platform::remove_file(*config_file);
        }
    }
    emit_log(*app.host, "MediaMTX process stopped.", LogKind::notice);
    emit_state(*app.host, false);
    return OrderedJson(nullptr);
}

void stop_at_exit(ProcessState &state) {
    stop_storage_manager(state);
    auto child_lock = state.child->lock();
    if (!child_lock) {
        return;
    }
    std::unique_ptr<ChildProcessRecord> record = std::move(**child_lock);
    if (record) {
        (void)record->terminate();
        (void)record->wait();
    }
}

} // namespace orlo
