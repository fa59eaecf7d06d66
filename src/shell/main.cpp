/*
 * Hands run_application the launch options and the program's name, or a fixed one when argc is 0.
 */
#include "shell/application.h"

int main(int argc, char **argv) {
    const orlo::shell::LaunchOptions options = orlo::shell::read_launch_options(argc, argv);
    return orlo::shell::run_application(argc > 0 ? argv[0] : "orlo-media-server", options);
}
