// orlo-invoke: drives the real core headless over JSON lines, one per happening.
//
// In, one per line:
//   {"invoke": "<command>", "args": {...}}   runs the command; "args" may be left out
//   {"wait": <ms>}                           pauses; events keep printing meanwhile
//   {"wait": <ms>, "until": {"event": "<name>", "payload": <payload>}}
//       pauses until that page event has been printed, at most <ms>. "payload" may be left out
//       to take any payload of the event; an object payload names only the members that must
//       match (a log line's {"message", "kind"} matches whatever its "seq"). An event printed
//       before the line is read counts too, but each printed event ends one such wait only:
//       waiting twice for the same event needs it twice. On a time-out prints
//       {"timed_out": <the "until" object>} and goes on.
// Out: {"ok": <result>} or {"error": "<text>"} per invoke, in order; {"event": "<name>",
// "payload": <payload>} per page event; {"tray": "<text>"} per tray label change;
// {"status": "<text>"} per status line; {"notify": {"title": ..., "text": ...}} per
// notification. A malformed input line prints {"fatal": "<reason>"} and ends the program with
// exit code 2. At the end of input the server is stopped as on the panel's exit, and the
// program exits 0.
// Like the panel, it refreshes the status every 5 s (the first 5 s after it starts), so that
// the status line and the alerts (a stream that stopped, a disk filling up) print without a
// window. A refresh and a command never run at once.

#include "common/utf8_path.h"
#include "core/commands.h"
#include "core/output_reader.h"
#include "json_lines_host.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using orlo::invoke::JsonLinesWriter;

[[noreturn]] void fatal(JsonLinesWriter &writer, const std::string &reason) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["fatal"] = reason;
    writer.write(line);
    std::exit(2);
}

// Runs the backend's status refresh every 5 s on a thread of its own until stopped, taking
// turns with the commands.
class StatusRefresh {
  public:
    StatusRefresh(orlo::Backend &backend, std::mutex &turn)
        : m_thread([this, &backend, &turn] {
              std::unique_lock<std::mutex> lock(m_mutex);
              while (
                  !m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_stop; })) {
                  lock.unlock();
                  {
                      std::lock_guard<std::mutex> taking_turn(turn);
                      (void)backend.refresh_status_line();
                  }
                  lock.lock();
              }
          }) {}
    StatusRefresh(const StatusRefresh &) = delete;
    StatusRefresh &operator=(const StatusRefresh &) = delete;
    ~StatusRefresh() { stop(); }

    // Ends the refreshes, waiting for one under way.
    void stop() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

std::optional<std::filesystem::path> executable_directory(const char *argv0) {
    std::error_code error;
    auto path = std::filesystem::canonical(orlo::path_from_utf8(argv0), error);
    if (error) {
        path = std::filesystem::absolute(orlo::path_from_utf8(argv0), error);
        if (error) {
            return std::nullopt;
        }
    }
    return path.parent_path();
}

} // namespace

int main(int argc, char **argv) {
    JsonLinesWriter writer(stdout);

    std::optional<std::filesystem::path> resources;
    std::optional<std::filesystem::path> dev_resources;
    std::optional<std::filesystem::path> save_path;
    orlo::BackendOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if ((option == "--resources" || option == "--dev-resources") && i + 1 < argc) {
            (option == "--resources" ? resources : dev_resources) = orlo::path_from_utf8(argv[++i]);
        } else if (option == "--save-path" && i + 1 < argc) {
            save_path = orlo::path_from_utf8(argv[++i]);
        } else if (option == "--program" && i + 1 < argc) {
            // The program an entry for the start with the computer names, instead of this tool.
            options.program = orlo::path_from_utf8(argv[++i]);
        } else {
            fatal(writer, "unknown option: " + option);
        }
    }
    if (!resources) {
        if (auto dir = executable_directory(argv[0])) {
            resources = *dir / "resources";
        }
    }

    // Enough for any scripted wait; the oldest unmatched events go first.
    orlo::invoke::EventBacklog backlog(10'000);
    auto host = std::make_shared<orlo::invoke::JsonLinesHost>(writer, backlog, resources,
                                                              dev_resources, save_path);
    orlo::Backend backend(host, {}, options);
    if (auto tray = backend.state().tray_storage_item->lock()) {
        **tray = std::make_shared<orlo::invoke::JsonLinesTrayItem>(writer);
    }
    std::mutex turn;
    StatusRefresh refresh(backend, turn);

    std::string input;
    while (std::getline(std::cin, input)) {
        if (input.empty()) {
            continue;
        }
        auto request = nlohmann::json::parse(input, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            fatal(writer, "not a JSON object: " + input);
        }
        if (request.contains("wait")) {
            const auto &wait = request["wait"];
            const bool has_until = request.contains("until");
            if (!wait.is_number_unsigned() || request.size() != (has_until ? 2U : 1U)) {
                fatal(writer, "\"wait\" takes a number of milliseconds and at most \"until\"");
            }
            const std::chrono::milliseconds limit(wait.get<std::uint64_t>());
            if (!has_until) {
                std::this_thread::sleep_for(limit);
                continue;
            }
            const auto &until = request["until"];
            const bool event_only = until.is_object() && until.contains("event") &&
                                    until["event"].is_string() &&
                                    until.size() == (until.contains("payload") ? 2U : 1U);
            if (!event_only) {
                fatal(writer, "\"until\" takes {\"event\": <name>, \"payload\": <payload>}");
            }
            std::optional<nlohmann::json> payload;
            if (until.contains("payload")) {
                payload = until["payload"];
            }
            if (!backlog.wait_for(until["event"].get<std::string>(), payload, limit)) {
                nlohmann::ordered_json line = nlohmann::ordered_json::object();
                line["timed_out"] = until;
                writer.write(line);
            }
            continue;
        }
        const bool only_invoke_keys =
            request.size() == (request.contains("args") ? 2U : 1U) && request.contains("invoke");
        if (!only_invoke_keys || !request["invoke"].is_string()) {
            fatal(writer, "expected {\"invoke\": <command>, \"args\": {...}} or {\"wait\": <ms>}");
        }
        const nlohmann::json args = request.value("args", nlohmann::json());
        std::unique_lock<std::mutex> taking_turn(turn);
        auto result = backend.invoke(request["invoke"].get<std::string>(), args);
        taking_turn.unlock();
        nlohmann::ordered_json line = nlohmann::ordered_json::object();
        if (result) {
            line["ok"] = *result;
        } else {
            line["error"] = result.error();
        }
        writer.write(line);
    }

    refresh.stop();
    backend.handle_exit_request();
    // MediaMTX has ended; give the readers a moment to pass on its last lines.
    orlo::wait_for_output_readers(std::chrono::seconds(2));
    return 0;
}
