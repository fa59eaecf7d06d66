// orlo-invoke: drives the real core headless. JSON lines in ({"invoke": ..., "args": ...} or
// {"wait": ms}), JSON lines out (answers, page events, tray label changes, status lines).

#include "common/utf8_path.h"
#include "core/commands.h"
#include "core/output_reader.h"
#include "json_lines_host.h"

#include <chrono>
#include <cstdio>
#include <iostream>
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
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if ((option == "--resources" || option == "--dev-resources") && i + 1 < argc) {
            (option == "--resources" ? resources : dev_resources) = orlo::path_from_utf8(argv[++i]);
        } else if (option == "--save-path" && i + 1 < argc) {
            save_path = orlo::path_from_utf8(argv[++i]);
        } else {
            fatal(writer, "unknown option: " + option);
        }
    }
    if (!resources) {
        if (auto dir = executable_directory(argv[0])) {
            resources = *dir / "resources";
        }
    }

    auto host =
        std::make_shared<orlo::invoke::JsonLinesHost>(writer, resources, dev_resources, save_path);
    orlo::Backend backend(host);
    if (auto tray = backend.state().tray_storage_item->lock()) {
        **tray = std::make_shared<orlo::invoke::JsonLinesTrayItem>(writer);
    }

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
            if (!wait.is_number_unsigned() || request.size() != 1) {
                fatal(writer, "\"wait\" takes a number of milliseconds and nothing else");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(wait.get<std::uint64_t>()));
            continue;
        }
        const bool only_invoke_keys =
            request.size() == (request.contains("args") ? 2U : 1U) && request.contains("invoke");
        if (!only_invoke_keys || !request["invoke"].is_string()) {
            fatal(writer, "expected {\"invoke\": <command>, \"args\": {...}} or {\"wait\": <ms>}");
        }
        const nlohmann::json args = request.value("args", nlohmann::json());
        auto result = backend.invoke(request["invoke"].get<std::string>(), args);
        nlohmann::ordered_json line = nlohmann::ordered_json::object();
        if (result) {
            line["ok"] = *result;
        } else {
            line["error"] = result.error();
        }
        writer.write(line);
    }

    backend.handle_exit_request();
    // MediaMTX has ended; give the readers a moment to pass on its last lines.
    orlo::wait_for_output_readers(std::chrono::seconds(2));
    return 0;
}
