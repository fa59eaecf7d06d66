// A stand-in for MediaMTX in tests. Like the real server it takes the configuration file as
// its one argument, refuses a configuration the real one would refuse (one stdout line
// "ERR: " + reason, exit code 1), and otherwise does what FAKE_MEDIAMTX_SCRIPT says: steps
// separated by ';', each "name" or "name:argument":
//   out:TEXT / err:TEXT   write TEXT to stdout / stderr as is; \n \r \t \\ and \xHH escapes
//   flood:N               N lines "flood line <i>" on stdout, as fast as the pipe takes them
//   sleep:MS              pause
//   await:PATH            wait until PATH exists (a test's cue to go on)
//   exit:CODE             end with that exit code
//   hang                  wait until killed
//   crash                 die of an invalid memory access
//   pidfile:PATH          write the process id to PATH
//   piddir:DIR            write the configuration it was started with to DIR/<process id>, so
//                         that a test can tell every launch apart and what each one was given
//   record:COUNT:BYTES    as a publisher's recorder, write COUNT segments of BYTES each
//   soak:DIR:BYTES        a long day until ended: a segment of BYTES every 2 s and numbered
//                         log lines in bursts, with notes of what was printed in DIR (soak.h)
// Without a script it prints the server's usual first lines and waits until killed.
// With `api: true` it also serves the control API on `apiAddress` (see control_api.h).

#include "config_check.h"
#include "control_api.h"
#include "mini_yaml.h"
#include "publisher.h"
#include "soak.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace fake_mediamtx {
namespace {

struct Context {
    std::string config_path;
    std::string config_text;
    Node config;
};

void write_to(std::FILE *stream, const std::string &bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

std::string unescape(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char code = text[++i];
        if (code == 'n') {
            out += '\n';
        } else if (code == 'r') {
            out += '\r';
        } else if (code == 't') {
            out += '\t';
        } else if (code == 'x' && i + 2 < text.size() + 0) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += code;
        }
    }
    return out;
}

[[noreturn]] void hang() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

[[noreturn]] void crash() {
#ifdef _WIN32
    *static_cast<volatile int *>(nullptr) = 1;
#endif
    std::raise(SIGSEGV);
    std::abort();
}

void flood(unsigned long count) {
    std::string chunk;
    for (unsigned long i = 0; i < count; ++i) {
        chunk += "flood line " + std::to_string(i) + "\n";
        if (chunk.size() > 60000) {
            write_to(stdout, chunk);
            chunk.clear();
        }
    }
    write_to(stdout, chunk);
}

using Step = std::function<void(const Context &, const std::string &argument)>;

// The steps a script may use. New behaviours are added here.
const std::map<std::string, Step> &steps() {
    static const std::map<std::string, Step> table = {
        {"out", [](const Context &, const std::string &a) { write_to(stdout, unescape(a)); }},
        {"err", [](const Context &, const std::string &a) { write_to(stderr, unescape(a)); }},
        {"flood", [](const Context &, const std::string &a) { flood(std::stoul(a)); }},
        {"sleep",
         [](const Context &, const std::string &a) {
             std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(a)));
         }},
        {"exit",
         [](const Context &, const std::string &a) {
             std::fflush(nullptr);
             std::exit(static_cast<int>(std::stoul(a, nullptr, 0)));
         }},
        {"await",
         [](const Context &, const std::string &a) {
             while (!std::ifstream(a)) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
             }
         }},
        {"hang", [](const Context &, const std::string &) { hang(); }},
        {"crash", [](const Context &, const std::string &) { crash(); }},
        {"pidfile",
         [](const Context &, const std::string &a) { std::ofstream(a) << getpid() << "\n"; }},
        {"piddir",
         [](const Context &context, const std::string &a) {
             // Written under a temporary name first, so that a reader never sees half of it.
             const std::string path = a + "/" + std::to_string(getpid());
             std::ofstream(path + ".part", std::ios::binary) << context.config_text;
             std::rename((path + ".part").c_str(), path.c_str());
         }},
        {"record",
         [](const Context &context, const std::string &a) {
             const std::size_t colon = a.find(':');
             const std::string problem =
                 record_segments(context.config, static_cast<unsigned>(std::stoul(a)),
                                 std::stoull(a.substr(colon + 1)));
             if (!problem.empty()) {
                 write_to(stderr, "recording failed: " + problem + "\n");
             }
         }},
        {"soak",
         [](const Context &context, const std::string &a) {
             const std::size_t colon = a.rfind(':');
             run_soak(context.config, a.substr(0, colon), std::stoull(a.substr(colon + 1)));
         }},
    };
    return table;
}

std::vector<std::string> split_script(const std::string &script) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(script);
    while (std::getline(in, part, ';')) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

int run_script(const Context &context, const std::string &script) {
    for (const std::string &step : split_script(script)) {
        const std::size_t colon = step.find(':');
        const std::string name = step.substr(0, colon);
        const std::string argument = colon == std::string::npos ? "" : step.substr(colon + 1);
        auto found = steps().find(name);
        if (found == steps().end()) {
            write_to(stderr, "fake_mediamtx: unknown script step " + name + "\n");
            return 70;
        }
        found->second(context, argument);
    }
    return 0;
}

[[noreturn]] void refuse(const std::string &reason) {
    write_to(stdout, "ERR: " + reason + "\n");
    std::exit(1);
}

} // namespace
} // namespace fake_mediamtx

int main(int argc, char **argv) {
    using namespace fake_mediamtx;
#ifdef _WIN32
    // The script decides every byte, line ends included.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    if (argc != 2) {
        write_to(stderr, "usage: mediamtx <configuration file>\n");
        return 1;
    }
    Context context;
    context.config_path = argv[1];
    std::ifstream file(context.config_path, std::ios::binary);
    if (!file) {
        refuse("open " + context.config_path + ": no such file or directory");
    }
    std::ostringstream text;
    text << file.rdbuf();
    // Read once and let go, as the server does: on Windows an open file cannot be removed, and
    // the panel removes its configuration file while MediaMTX runs.
    file.close();
    context.config_text = text.str();
    ParseResult parsed = parse_yaml(context.config_text);
    if (!parsed.root) {
        refuse(parsed.error);
    }
    context.config = std::move(*parsed.root);
    if (std::string problem = check_config(context.config); !problem.empty()) {
        refuse(problem);
    }
    if (!start_control_api(context.config)) {
        return 1;
    }

    const char *script = std::getenv("FAKE_MEDIAMTX_SCRIPT");
    if (script == nullptr) {
        write_to(stdout, "INF MediaMTX v1.20.1 (stand-in)\nINF configuration loaded from " +
                             context.config_path + "\n");
        hang();
    }
    return run_script(context, script);
}
