// A stand-in for the window program in the window host's tests: it speaks the channel on its
// standard input and output like the real one, without a window or a page.
//   FAKE_WINDOW_RECORD  a file that gets {"started": true} at each start, then every line
//                       received, as received
//   FAKE_WINDOW_MODE    "page" (default): a page connects at start and confirms each batch;
//                       "crash-on-show": ends by a signal when told to show;
//                       "deaf": ignores every order and the end of its input;
//                       "no-page": no page ever connects, orders are followed;
//                       "stuck-on-close": ignores "close" and the end of its input;
//                       "dialog-open": like "page", but a save dialog stays open, unanswered
//   FAKE_WINDOW_CONNECT_CUE  when set, the page connects only once this file exists
//   FAKE_WINDOW_SAVE_PATH  the path a save dialog answers; cancelled when unset
//   FAKE_WINDOW_CLOSE_GATE  a file: told to close (or at the end of its input), the stand-in
//                       ends only once the file exists, as the web engine takes its time to
//                       write the page's storage
// A test acts as the window's user through page events the stand-in recognises:
//   "fake-window:close" asks to close the window, "fake-window:call" (payload {id, command,
//   args}) makes a call.

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex say_mutex;

void say(const nlohmann::json &message) {
    std::lock_guard lock(say_mutex);
    std::cout << message.dump() << '\n' << std::flush;
}

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Waits for the close gate, when there is one.
void wait_at_close_gate() {
    const std::string gate = env("FAKE_WINDOW_CLOSE_GATE");
    if (gate.empty()) {
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!std::filesystem::exists(gate) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

int main() {
    const std::string mode = env("FAKE_WINDOW_MODE");
    const std::string record_path = env("FAKE_WINDOW_RECORD");
    std::ofstream record;
    if (!record_path.empty()) {
        record.open(record_path, std::ios::app);
        record << nlohmann::json({{"started", true}}).dump() << '\n' << std::flush;
    }
    const auto connect = [] {
        say({{"page", "connected"}});
        say({{"page", "loaded"}});
    };
    const std::string connect_cue = env("FAKE_WINDOW_CONNECT_CUE");
    if (mode == "no-page") {
        // Neither connects nor loads.
    } else if (connect_cue.empty()) {
        connect();
    } else {
        std::thread([connect, connect_cue] {
            while (!std::filesystem::exists(connect_cue)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            connect();
        }).detach();
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (record.is_open()) {
            record << line << '\n' << std::flush;
        }
        if (mode == "deaf") {
            continue;
        }
        const auto message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_object()) {
            continue;
        }
        if (message.contains("batch")) {
            for (const auto &item : message["batch"]) {
                const std::string event = item.value("event", "");
                if (event == "fake-window:close") {
                    say({{"window", "close-requested"}});
                } else if (event == "fake-window:call") {
                    say({{"call", item["payload"]["id"]},
                         {"command", item["payload"]["command"]},
                         {"args", item["payload"].value("args", nlohmann::json())}});
                }
            }
            say({{"ack", true}});
            continue;
        }
        const std::string order = message.value("order", "");
        if (order == "show") {
            if (mode == "crash-on-show") {
#ifdef SIGKILL
                std::raise(SIGKILL);
#else
                std::_Exit(3);
#endif
            }
            say({{"window", "shown"}});
        } else if (order == "hide") {
            say({{"window", "hidden"}});
        } else if (order == "close") {
            if (mode != "stuck-on-close") {
                wait_at_close_gate();
                std::_Exit(0);
            }
        } else if (order == "choose-save-path" && mode != "dialog-open") {
            const std::string path = env("FAKE_WINDOW_SAVE_PATH");
            say({{"chosen-save-path",
                  {{"id", message.value("id", 0)},
                   {"path", path.empty() ? nlohmann::json() : nlohmann::json(path)}}}});
        }
    }
    if (mode == "deaf" || mode == "stuck-on-close") {
        std::this_thread::sleep_for(std::chrono::minutes(5));
    }
    wait_at_close_gate();
    // Without running destructors: the connecting thread may still wait on its cue.
    std::_Exit(0);
}
