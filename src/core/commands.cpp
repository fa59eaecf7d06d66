#include "core/commands.h"

#include "core/connection.h"
#include "core/events.h"
#include "core/exit_monitor.h"
#include "core/json_decode.h"
#include "core/log_file.h"
#include "core/media_status.h"
#include "core/recordings.h"
#include "core/storage_manager.h"
#include "core/supervisor.h"
#include "platform/autostart.h"
#include "platform/env.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <exception>

namespace orlo {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string invalid_args(std::string_view argument, std::string_view command,
                         std::string_view reason) {
    return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

// Takes the member `name` of the argument object and decodes it, or says why it cannot.
template <typename T, typename Decode>
Result<T> argument(const Json &args, std::string_view command, const char *name, Decode decode) {
    if (!args.is_object() || !args.contains(name)) {
        return make_error(invalid_args(
            name, command, "command " + std::string(command) + " missing required key " + name));
    }
    Result<T> decoded = decode(args.at(name));
    if (!decoded) {
        return make_error(invalid_args(name, command, decoded.error()));
    }
    return decoded;
}

// Whoever looks first after MediaMTX has ended reports it, here as in the exit monitor.
// `restarting` tells a page that a restart waits, so that it treats the server as running:
// a rotation then stops it and starts with the new keys instead of letting the wait bring
// back the old ones.
Result<OrderedJson> server_status(const App &app, Restarter &restarter) {
    ProcessState &state = *app.state;
    OrderedJson status = OrderedJson::object();
    status["running"] = false;
    status["settings"] = nullptr;
    {
        auto child_lock = state.child->lock();
        std::unique_ptr<ChildProcessRecord> *child = child_lock ? &**child_lock : nullptr;
        if (child != nullptr && *child) {
            auto ended = (*child)->try_wait();
            if (ended && ended->has_value()) {
                report_server_end(app, *child, **ended, AfterEnd::restart);
            } else if (ended) {
                status["running"] = true;
                if (auto running = state.running_settings->lock()) {
                    if ((*running)->has_value()) {
                        status["settings"] = (*running)->value().to_json();
                    }
                }
            }
        }
    }
    status["restarting"] = restarter.restart_pending();
    return status;
}

// Which start of MediaMTX the child slot holds: nothing when none runs or the slot is
// poisoned.
std::optional<std::uint64_t> recorded_run(ProcessState &state) {
    auto child = state.child->lock();
    if (!child || !**child) {
        return std::nullopt;
    }
    return state.server_starts.load();
}

// What a media status outcome says about the video: nothing when the server could not be
// asked.
std::optional<bool> receiving_of(const Result<MediaStatus> &status) {
    if (!status) {
        return std::nullopt;
    }
    return status->receiving;
}

} // namespace

Backend::Backend(std::shared_ptr<Host> host, StatusClock clock, BackendOptions options)
    : m_app{std::move(host), std::make_shared<ProcessState>(), {}, options.storage_timing},
      m_clock(std::move(clock)), m_program(std::move(options.program)) {
    ProcessState &state = *m_app.state;
    m_restarter = std::make_shared<Restarter>(
        m_app.host, options.restart_clock ? options.restart_clock : steady_restart_clock(),
        [this] { return restart_server(); });
    m_app.restarter = m_restarter;

    m_commands.emplace("start_server", [this](const Json &args) -> Result<OrderedJson> {
        auto settings =
            argument<ServerSettings>(args, "start_server", "settings", decode_server_settings);
        if (!settings) {
            return std::move(settings).take_error();
        }
        // Starts at once, in place of a restart that waits; an end reported while it started
        // (MediaMTX dying as the user pressed Start) brings no restart on top of it.
        m_restarter->started_by_user();
        auto started = start_server(m_app, *settings);
        if (started) {
            m_restarter->started_by_user();
        }
        return started;
    });

    m_commands.emplace("stop_server", [this](const Json &) -> Result<OrderedJson> {
        m_restarter->cancel();
        return stop_server(m_app);
    });

    m_commands.emplace("server_status", [this](const Json &) -> Result<OrderedJson> {
        return server_status(m_app, *m_restarter);
    });

    m_commands.emplace("media_status", [this, &state](const Json &args) -> Result<OrderedJson> {
        auto authorization =
            argument<std::string>(args, "media_status", "authorization", json_decode::as_string);
        if (!authorization) {
            return std::move(authorization).take_error();
        }
        auto status = media_status(state, *authorization, &m_bitrate, m_clock);
        const std::string line = status_line(status);
        // An answer without a server asked nobody, so there is nothing to save by reusing it.
        if (!status || status->available) {
            if (auto memory = m_status_line.lock()) {
                (*memory)->page_answer_at = m_clock.steady();
                (*memory)->page_line = line;
                (*memory)->page_receiving = receiving_of(status);
            }
        }
        show_status_line(line);
        if (!status) {
            return std::move(status).take_error();
        }
        return status->to_json();
    });

    m_commands.emplace("connection_ip", [](const Json &) -> Result<OrderedJson> {
        return OrderedJson(connection_ip());
    });
    // Measured playing times survive between polls; see DurationCache for when one is used.
    auto durations = std::make_shared<DurationCache>();
    m_commands.emplace("storage_status",
                       [&state, durations](const Json &args) -> Result<OrderedJson> {
                           auto settings = argument<StorageSettings>(
                               args, "storage_status", "settings", decode_storage_settings);
                           if (!settings) {
                               return std::move(settings).take_error();
                           }
                           auto status = storage_status(*settings, state, durations.get());
                           if (!status) {
                               return std::move(status).take_error();
                           }
                           return status->to_json();
                       });

    m_commands.emplace("update_storage_manager", [this](const Json &args) -> Result<OrderedJson> {
        auto settings = argument<StorageSettings>(args, "update_storage_manager", "settings",
                                                  decode_storage_settings);
        if (!settings) {
            return std::move(settings).take_error();
        }
        if (Status updated = update_storage_manager(*settings, m_app); !updated) {
            return std::move(updated).take_error();
        }
        return OrderedJson(nullptr);
    });

    m_commands.emplace("set_minimize_to_tray", [&state](const Json &args) -> Result<OrderedJson> {
        auto enabled =
            argument<bool>(args, "set_minimize_to_tray", "enabled", json_decode::as_bool);
        if (!enabled) {
            return std::move(enabled).take_error();
        }
        auto flag = state.minimize_to_tray->lock();
        if (!flag) {
            return make_error(process_state_unavailable);
        }
        **flag = *enabled;
        return OrderedJson(nullptr);
    });

    m_commands.emplace("save_log", [this](const Json &args) -> Result<OrderedJson> {
        auto text = argument<std::string>(args, "save_log", "text", json_decode::as_string);
        if (!text) {
            return std::move(text).take_error();
        }
        const std::string name = suggested_log_file_name(platform::local_time(std::time(nullptr)));
        return save_log(*m_app.host, *text, name);
    });

    // A line of the page's own (an error it showed, a notice): kept in the log with MediaMTX's
    // lines and sent back as one of them, so that a window opened later shows it too.
    m_commands.emplace("keep_log_line", [this](const Json &args) -> Result<OrderedJson> {
        auto message =
            argument<std::string>(args, "keep_log_line", "message", json_decode::as_string);
        if (!message) {
            return std::move(message).take_error();
        }
        auto kind = argument<std::string>(args, "keep_log_line", "kind", json_decode::as_string);
        if (!kind) {
            return std::move(kind).take_error();
        }
        const bool notice = *kind == log_kind_name(LogKind::notice);
        if (!notice && *kind != log_kind_name(LogKind::error)) {
            return make_error("Log line kind must be \"notice\" or \"error\"");
        }
        emit_log(*m_app.host, *message, notice ? LogKind::notice : LogKind::error);
        return OrderedJson(nullptr);
    });

    m_commands.emplace("set_auto_restart", [this](const Json &args) -> Result<OrderedJson> {
        auto enabled = argument<bool>(args, "set_auto_restart", "enabled", json_decode::as_bool);
        if (!enabled) {
            return std::move(enabled).take_error();
        }
        m_restarter->set_enabled(*enabled);
        return OrderedJson(nullptr);
    });

    m_commands.emplace("set_stream_alerts", [this](const Json &args) -> Result<OrderedJson> {
        auto enabled = argument<bool>(args, "set_stream_alerts", "enabled", json_decode::as_bool);
        if (!enabled) {
            return std::move(enabled).take_error();
        }
        auto alerts = m_alerts.lock();
        if (!alerts) {
            return make_error(process_state_unavailable);
        }
        (*alerts)->set_stream_notifications(*enabled);
        return OrderedJson(nullptr);
    });

    m_commands.emplace("start_on_login", [this](const Json &) -> Result<OrderedJson> {
        auto program = this->program();
        if (!program) {
            return make_error("Could not read the start with the computer: " + program.error());
        }
        auto entry = platform::read_autostart_entry();
        if (!entry) {
            return make_error("Could not read the start with the computer: " + entry.error());
        }
        return OrderedJson(entry->has_value() && **entry == *program);
    });

    m_commands.emplace("set_start_on_login", [this](const Json &args) -> Result<OrderedJson> {
        auto enabled = argument<bool>(args, "set_start_on_login", "enabled", json_decode::as_bool);
        if (!enabled) {
            return std::move(enabled).take_error();
        }
        if (!*enabled) {
            if (Status removed = platform::remove_autostart_entry(); !removed) {
                return make_error("Could not turn off the start with the computer: " +
                                  removed.error());
            }
            return OrderedJson(nullptr);
        }
        auto program = this->program();
        if (!program) {
            return make_error("Could not turn on the start with the computer: " + program.error());
        }
        if (Status written = platform::write_autostart_entry(*program); !written) {
            return make_error("Could not turn on the start with the computer: " + written.error());
        }
        return OrderedJson(nullptr);
    });

    // The page asks at every load; only the first load of the application's run may start
    // the server, not a reload nor a window opened again later.
    m_commands.emplace("claim_start_on_open", [this](const Json &) -> Result<OrderedJson> {
        return OrderedJson(!m_start_on_open_claimed.exchange(true));
    });

    // The log's Clear. The page hides the lines up to the one numbered `through`, and a window
    // opened later asks where that was: the mark lives here, beside the numbering, so a new
    // run of the application, whose numbers start again at 1, starts without one. A mark
    // never moves back, and never beyond the newest line numbered, so that no line still to
    // come can be hidden by it.
    m_commands.emplace("clear_log", [this](const Json &args) -> Result<OrderedJson> {
        auto through = argument<std::uint64_t>(
            args, "clear_log", "through", [](const Json &value) -> Result<std::uint64_t> {
                if (!value.is_number_integer() ||
                    (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
                    return make_error(json_decode::invalid_type(value, "a non-negative integer"));
                }
                return value.get<std::uint64_t>();
            });
        if (!through) {
            return std::move(through).take_error();
        }
        const std::uint64_t wanted = std::min(*through, last_log_seq());
        std::uint64_t mark = m_log_cleared_through.load();
        while (mark < wanted && !m_log_cleared_through.compare_exchange_weak(mark, wanted)) {
        }
        return OrderedJson(std::max(mark, wanted));
    });
    m_commands.emplace("log_cleared_through", [this](const Json &) -> Result<OrderedJson> {
        return OrderedJson(m_log_cleared_through.load());
    });
}

Backend::~Backend() { m_restarter->shutdown(); }

Result<std::filesystem::path> Backend::program() const {
    if (m_program) {
        return *m_program;
    }
    return platform::current_executable();
}

Status Backend::restart_server() {
    std::optional<ServerSettings> settings;
    if (auto in_force = m_app.state->settings_in_force->lock()) {
        settings = **in_force;
    }
    if (!settings) {
        return make_error(process_state_unavailable);
    }
    auto started = start_server(m_app, *settings);
    // The user started one meanwhile: what the restart was for is done.
    if (!started && started.error() != already_running_message) {
        return std::move(started).take_error();
    }
    return {};
}

Result<OrderedJson> Backend::invoke(std::string_view command, const Json &args) {
    auto body = m_commands.find(command);
    if (body == m_commands.end()) {
        return make_error("command " + std::string(command) + " not found");
    }
    try {
        return body->second(args);
    } catch (const std::exception &error) {
        return make_error(error.what());
    } catch (...) {
        return make_error("unexpected failure in command " + std::string(command));
    }
}

std::string Backend::refresh_status_line() {
    constexpr std::chrono::seconds page_answer_reused_for{5};
    ProcessState &state = *m_app.state;
    StreamSample sample;
    sample.run = recorded_run(state);
    std::string line;
    if (!sample.run) {
        line = "Offline";
        sample.at = m_clock.steady();
    } else {
        bool reused = false;
        if (auto memory = m_status_line.lock()) {
            const auto &at = (*memory)->page_answer_at;
            if (at && m_clock.steady() - *at < page_answer_reused_for) {
                reused = true;
                line = (*memory)->page_line;
                sample.at = *at;
                sample.receiving = (*memory)->page_receiving;
            }
        }
        if (!reused) {
            std::optional<std::string> key;
            if (auto in_force = state.settings_in_force->lock()) {
                if ((*in_force)->has_value()) {
                    key = (*in_force)->value().webAuth;
                }
            }
            const auto status = key ? media_status(state, *key, &m_bitrate, m_clock)
                                    : Result<MediaStatus>(make_error(process_state_unavailable));
            line = status_line(status);
            sample.at = m_clock.steady();
            sample.receiving = receiving_of(status);
            // Stopped while it was being asked.
            if (status && !status->available) {
                sample.run.reset();
            }
        }
    }
    show_status_line(line);
    watch_alerts(sample);
    return line;
}

void Backend::watch_alerts(const StreamSample &sample) {
    std::vector<RecordingsSample> passes;
    if (auto samples = m_app.state->recordings_samples.lock()) {
        passes.swap(**samples);
    }
    AlertOutcome said;
    {
        auto alerts = m_alerts.lock();
        if (!alerts) {
            return;
        }
        said = (*alerts)->stream_sample(sample);
        // Passes of a server that is gone say nothing about the next one.
        if (sample.run) {
            for (const auto &pass : passes) {
                AlertOutcome more = (*alerts)->recordings_sample(pass);
                said.log.insert(said.log.end(), more.log.begin(), more.log.end());
                said.notifications.insert(said.notifications.end(), more.notifications.begin(),
                                          more.notifications.end());
            }
        }
    }
    tell(said);
}

void Backend::tell(const AlertOutcome &outcome) {
    for (const auto &line : outcome.log) {
        emit_log(*m_app.host, line.message, line.kind);
    }
    for (const auto &notification : outcome.notifications) {
        m_app.host->notify_user(notification.title, notification.text);
    }
}

void Backend::show_status_line(const std::string &line) {
    if (auto memory = m_status_line.lock()) {
        if ((*memory)->shown == line) {
            return;
        }
        (*memory)->shown = line;
    }
    m_app.host->set_status_line(line);
}

void Backend::handle_exit_request() {
    m_restarter->shutdown();
    stop_at_exit(*m_app.state);
}

bool Backend::hides_window_on_close() {
    auto flag = m_app.state->minimize_to_tray->lock();
    return flag && **flag;
}

} // namespace orlo
