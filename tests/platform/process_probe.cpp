// A child for the process tests. Its one argument names what it does.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "expected one argument, got %d\n", argc - 1);
        return 64;
    }
    const std::string action = argv[1];
    if (action.rfind("exit-", 0) == 0) {
        return std::atoi(action.c_str() + 5);
    }
    if (action == "streams") {
        std::fputs("to stdout\n", stdout);
        std::fputs("to stderr\n", stderr);
        return 0;
    }
    if (action == "where") {
        // Working directory, then the probe variable, to show both are inherited.
        const char *value = std::getenv("ORLO_PROCESS_PROBE");
        std::printf("%s\n%s\n", std::filesystem::current_path().string().c_str(),
                    value != nullptr ? value : "(unset)");
        return 0;
    }
    if (action == "descriptors") {
        // Every descriptor open in this process but the listing's own, one per line.
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const auto target = std::filesystem::read_symlink(entry.path(), error).string();
            if (target.find("/fd") == std::string::npos) {
                std::printf("%s\n", entry.path().filename().string().c_str());
            }
        }
        return 0;
    }
    if (action == "hang") {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    std::fprintf(stderr, "unknown action %s\n", action.c_str());
    return 65;
}
