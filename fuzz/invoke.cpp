// The command surface on hostile arguments: every command but connection_ip, as the page would
// call it, in any order. Input: one call per line, the command name, a space and the argument
// object as JSON text (text that is not JSON goes as one JSON string). Two lines steer the
// stand-in MediaMTX: "@running" records one as running, "@ended" makes it end.
//
// Nothing is launched and nothing is created or deleted outside this process's scratch folder:
// every process start is refused, and directory creation and deletion are refused outside it.
// The home, temporary and working directories all lie inside it, and media_status talks to a
// loopback port that nobody listens on.

#include "common/utf8_path.h"
#include "core/child_process.h"
#include "core/commands.h"
#include "platform/file_tree.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "scratch.h"
#include "shapes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

bool inside_scratch(const fs::path &path) {
    const fs::path normal = path.lexically_normal();
    const fs::path &root = orlo::fuzz::scratch_folder();
    auto [root_at, path_at] = std::mismatch(root.begin(), root.end(), normal.begin(), normal.end());
    if (root_at != root.end()) {
        return false;
    }
    return std::none_of(path_at, normal.end(), [](const fs::path &part) { return part == ".."; });
}

fs::path folder(const char *name) { return orlo::fuzz::scratch_folder() / name; }

// A loopback port nobody listens on: bound and kept, never listened on, so connecting is
// refused at once and no other program can take the port meanwhile.
std::string closed_port() {
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    require(socket_fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    require(::bind(socket_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    require(::getsockname(socket_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    return std::to_string(ntohs(address.sin_port));
}

struct Fixture {
    fs::path resources = folder("resources");
    std::string control_api_port = closed_port();
};

const Fixture &fixture() {
    static const Fixture *made = [] {
        for (const char *name : {"resources", "home", "tmp", "work"}) {
            fs::create_directories(folder(name));
        }
        fs::copy_file(ORLO_MEDIAMTX_TEMPLATE, folder("resources") / "mediamtx.yml");
        std::ofstream(folder("resources") / "mediamtx") << "never started\n";
        ::setenv("HOME", folder("home").c_str(), 1);
        ::setenv("TMPDIR", folder("tmp").c_str(), 1);
        require(::chdir(folder("work").c_str()) == 0);
        orlo::platform::set_spawn_fault([](const fs::path &) { return EPERM; });
        orlo::platform::set_create_directory_fault(
            [](const fs::path &path) { return inside_scratch(path) ? 0 : EACCES; });
        orlo::platform::set_delete_fault(
            [](const fs::path &path) { return inside_scratch(path) ? 0 : EACCES; });
        return new Fixture();
    }();
    return *made;
}

// What one input leaves behind goes before the next, the folders themselves stay (one of them
// is the working directory).
void empty_folders() {
    for (const char *name : {"home", "tmp", "work"}) {
        std::error_code ignored;
        for (const auto &entry : fs::directory_iterator(folder(name), ignored)) {
            fs::remove_all(entry.path(), ignored);
        }
    }
}

using orlo::fuzz::has_members;
using orlo::fuzz::is_bool;
using orlo::fuzz::is_count;
using orlo::fuzz::is_count_or_null;
using orlo::fuzz::is_seconds_or_null;
using orlo::fuzz::is_text;

bool is_running_settings(const nlohmann::ordered_json &value) {
    return value.is_null() || has_members(value, {{"webrtcPort", is_text},
                                                  {"playbackPort", is_text},
                                                  {"controlApiPort", is_text},
                                                  {"outputDirectory", is_text},
                                                  {"retentionGigabytes", is_text},
                                                  {"recordSegmentDuration", is_text}});
}

// The shell sends every payload and answer to the page as JSON text: it must dump.
void require_dumps(const nlohmann::ordered_json &value) {
    try {
        (void)value.dump();
    } catch (const nlohmann::json::exception &) {
        std::abort();
    }
}

class FuzzHost : public orlo::Host {
  public:
    void emit_event(std::string_view name, const nlohmann::ordered_json &payload) override {
        require_dumps(payload);
        if (name == "mediamtx-state") {
            require(payload.is_boolean());
            return;
        }
        require(name == "mediamtx-log");
        require(has_members(payload, {{"message", is_text}, {"kind", is_text}, {"seq", is_count}}));
        const std::string kind = payload["kind"].get<std::string>();
        require(kind == "notice" || kind == "error");
    }
    orlo::Result<fs::path> resource_directory() override { return fixture().resources; }
    std::optional<fs::path> development_resource_directory() override { return std::nullopt; }
};

class StandInChild : public orlo::ChildProcessRecord {
  public:
    explicit StandInChild(std::shared_ptr<std::atomic<bool>> ended) : m_ended(std::move(ended)) {}
    orlo::Result<std::optional<orlo::ExitStatus>> try_wait() override {
        if (*m_ended) {
            return std::optional<orlo::ExitStatus>(orlo::ExitStatus{"exit code: 0"});
        }
        return std::optional<orlo::ExitStatus>();
    }
    orlo::Status terminate() override {
        *m_ended = true;
        return {};
    }
    orlo::Status wait() override { return {}; }

  private:
    std::shared_ptr<std::atomic<bool>> m_ended;
};

void record_running(orlo::Backend &backend, std::shared_ptr<std::atomic<bool>> ended) {
    orlo::ProcessState &state = backend.state();
    if (auto child = state.child->lock()) {
        **child = std::make_unique<StandInChild>(std::move(ended));
    }
    if (auto running = state.running_settings->lock()) {
        **running =
            orlo::RunningSettings{"8889", "9996", fixture().control_api_port, "rec", "10", "1h"};
    }
}

// What a successful answer of each command looks like; an unknown command has none.
bool has_shape_of(std::string_view command, const nlohmann::ordered_json &answer) {
    if (command == "start_server" || command == "stop_server" ||
        command == "update_storage_manager" || command == "set_minimize_to_tray" ||
        command == "set_auto_restart" || command == "set_stream_alerts" ||
        command == "keep_log_line") {
        return answer.is_null();
    }
    if (command == "clear_log" || command == "log_cleared_through") {
        return is_count(answer);
    }
    if (command == "start_on_login" || command == "claim_start_on_open") {
        return answer.is_boolean();
    }
    if (command == "server_status") {
        return has_members(answer, {{"running", is_bool},
                                    {"settings", is_running_settings},
                                    {"restarting", is_bool}}) &&
               (answer["running"].get<bool>() || answer["settings"].is_null());
    }
    if (command == "media_status") {
        return orlo::fuzz::is_media_status(answer);
    }
    if (command == "save_log") {
        // The path written, or nothing when the user cancelled.
        return answer.is_string() || answer.is_null();
    }
    if (command == "storage_status") {
        return has_members(answer, {{"usedBytes", is_count},
                                    {"limitBytes", is_count},
                                    {"recordedSeconds", is_seconds_or_null},
                                    {"freeBytes", is_count_or_null},
                                    {"reserveBytes", is_count}});
    }
    return false;
}

// Every text of the input that holds a line feed.
void multi_line_texts(const json &value, std::vector<std::string> &found) {
    if (value.is_string()) {
        if (value.get_ref<const std::string &>().find('\n') != std::string::npos) {
            found.push_back(value.get<std::string>());
        }
        return;
    }
    for (auto member = value.begin(); value.is_structured() && member != value.end(); ++member) {
        if (value.is_object() && member.key().find('\n') != std::string::npos) {
            found.push_back(member.key());
        }
        multi_line_texts(*member, found);
    }
}

// An error is one line of text for the log; a line feed may only come from a text of the
// input that it quotes.
void require_one_line(std::string error, std::string_view command, const json &args) {
    require(!error.empty());
    std::vector<std::string> quoted;
    multi_line_texts(args, quoted);
    quoted.emplace_back(command);
    for (const auto &text : quoted) {
        for (auto at = error.find(text); !text.empty() && at != std::string::npos;
             at = error.find(text, at)) {
            error.erase(at, text.size());
        }
    }
    require(error.find('\n') == std::string::npos);
}

void call(orlo::Backend &backend, std::string_view line) {
    const auto space = line.find(' ');
    const std::string_view command = line.substr(0, space);
    // Asks the system for the machine's own address: nothing of the input reaches it. And
    // the start-up entry is the user's: a fuzzer does not write it.
    if (command == "connection_ip" || command == "set_start_on_login") {
        return;
    }
    json args;
    if (space != std::string_view::npos) {
        const std::string_view text = line.substr(space + 1);
        args = json::parse(text, nullptr, false);
        if (args.is_discarded()) {
            args = std::string(text);
        }
    }
    auto answer = backend.invoke(command, args);
    if (!answer) {
        require_one_line(answer.error(), command, args);
        return;
    }
    require_dumps(*answer);
    require(has_shape_of(command, *answer));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    (void)fixture();
    std::string_view input(reinterpret_cast<const char *>(data), size);
    {
        orlo::Backend backend(std::make_shared<FuzzHost>());
        auto ended = std::make_shared<std::atomic<bool>>(false);
        for (int calls = 0; calls < 16 && !input.empty(); ++calls) {
            const auto end = input.find('\n');
            const std::string_view line = input.substr(0, end);
            input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
            if (line == "@running") {
                *ended = false;
                record_running(backend, ended);
            } else if (line == "@ended") {
                *ended = true;
            } else {
                call(backend, line);
            }
        }
        backend.handle_exit_request();
    }
    empty_folders();
    return 0;
}
