#include "shell/application.h"

int main(int argc, char **argv) { return orlo::shell::run_application(argc, argv); }
