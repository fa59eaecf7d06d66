// A stand-in for the window program where its web engine cannot be built (the mingw build) or
// is not wanted: put beside the supervisor under the window program's name, it is started and
// spoken to exactly as the real one is, over the channel on its standard input and output.
// It plays a page's part from a script and writes every line it receives to a file.
//   ORLO_STAND_IN_WINDOW_RECORD  the file that gets every received line, as received
//   ORLO_STAND_IN_WINDOW_SCRIPT  a file of steps, one a line, run in order once the page has
//                                connected:
//       call <command> [<args as JSON>]   the page calls a command (ids count from 1)
//       close                             the user closes the window (its close button)
//       wait-event <name>                 wait until an event of that name has arrived
//       wait-answer                       wait until every call made so far has its answer
//     Blank lines and lines starting with # are skipped.
// Like the real program it shows, hides and closes when told, confirms each batch, ends at the
// end of its input, and exits 2 when started without the supervisor's variable.

#include "common/window_channel.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

void say(const nlohmann::json &message) { std::cout << message.dump() << '\n' << std::flush; }

class Script {
  public:
    explicit Script(const std::string &path) {
        if (path.empty()) {
            return;
        }
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty() && line.front() != '#') {
                m_steps.push_back(line);
            }
        }
    }

    void event_arrived(const std::string &name) { m_events.insert(name); }
    void answer_arrived(int id) { m_answers.insert(id); }

    // Runs steps until one has to wait for something not arrived yet.
    void advance() {
        while (m_next < m_steps.size()) {
            std::istringstream step(m_steps[m_next]);
            std::string verb;
            step >> verb;
            std::string rest;
            std::getline(step >> std::ws, rest);
            if (verb == "wait-event") {
                if (m_events.count(rest) == 0) {
                    return;
                }
            } else if (verb == "wait-answer") {
                for (int id = 1; id < m_next_call; ++id) {
                    if (m_answers.count(id) == 0) {
                        return;
                    }
                }
            } else if (verb == "call") {
                std::istringstream words(rest);
                std::string command;
                words >> command;
                std::string args_text;
                std::getline(words >> std::ws, args_text);
                const auto args = args_text.empty()
                                      ? nlohmann::json()
                                      : nlohmann::json::parse(args_text, nullptr, false);
                say({{"call", m_next_call++}, {"command", command}, {"args", args}});
            } else if (verb == "close") {
                say({{"window", "close-requested"}});
            } else {
                std::fprintf(stderr, "stand-in window: unknown step: %s\n",
                             m_steps[m_next].c_str());
            }
            ++m_next;
        }
    }

  private:
    std::vector<std::string> m_steps;
    std::size_t m_next = 0;
    int m_next_call = 1;
    std::set<std::string> m_events;
    std::set<int> m_answers;
};

} // namespace

int main() {
#ifdef _WIN32
    // The channel's lines end in "\n" alone, as the real program writes them.
    (void)_setmode(_fileno(stdin), _O_BINARY);
    (void)_setmode(_fileno(stdout), _O_BINARY);
#endif
    if (env(orlo::window_channel::supervisor_variable).empty()) {
        std::fprintf(stderr, "stand-in window: started without the supervisor\n");
        return 2;
    }
    std::ofstream record;
    if (const std::string path = env("ORLO_STAND_IN_WINDOW_RECORD"); !path.empty()) {
        record.open(path, std::ios::app | std::ios::binary);
    }
    Script script(env("ORLO_STAND_IN_WINDOW_SCRIPT"));

    say({{"page", "connected"}});
    say({{"page", "loaded"}});
    script.advance();

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (record.is_open()) {
            record << line << '\n' << std::flush;
        }
        const auto message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_object()) {
            continue;
        }
        if (const auto batch = message.find("batch"); batch != message.end()) {
            if (batch->is_array()) {
                for (const auto &item : *batch) {
                    if (!item.is_object()) {
                        continue;
                    }
                    if (const auto event = item.find("event");
                        event != item.end() && event->is_string()) {
                        script.event_arrived(event->get<std::string>());
                    }
                    if (const auto answer = item.find("answer");
                        answer != item.end() && answer->is_number_integer()) {
                        script.answer_arrived(answer->get<int>());
                    }
                }
            }
            say({{"ack", true}});
            script.advance();
            continue;
        }
        const auto order = message.find("order");
        if (order == message.end() || !order->is_string()) {
            continue;
        }
        if (*order == "show") {
            say({{"window", "shown"}});
        } else if (*order == "hide") {
            say({{"window", "hidden"}});
        } else if (*order == "close") {
            return 0;
        } else if (*order == "choose-save-path") {
            say({{"chosen-save-path", {{"id", message.value("id", 0)}, {"path", nullptr}}}});
        }
    }
    return 0;
}
