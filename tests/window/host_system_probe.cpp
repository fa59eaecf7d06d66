// Run by host_system_test as the supervisor runs the window program: it claims the standard
// streams as the window program does, then writes to standard output in every way a library or
// child process might, between two lines of its own on the channel.

#include "window/host_system.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main() {
    orlo::window::claim_standard_streams();
    (void)orlo::window::write_channel_output("{\"page\":\"connected\"}\n");
    std::printf("stray printf\n");
    std::fflush(stdout);
    std::cout << "stray stream" << std::endl;
    // A child process that inherits this program's standard handles.
    (void)std::system("echo stray child");
    std::fflush(stdout);
    std::fprintf(stderr, "diagnostic\n");
    (void)orlo::window::write_channel_output("{\"page\":\"loaded\"}\n");
    return 0;
}
