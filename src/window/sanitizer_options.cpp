// Built into the shell only when it is built with the address sanitizer. The web engine's own
// libraries free some objects through a base type of another size and keep caches until the
// process ends; neither is ours to fix, and both would end every run with a report.
extern "C" const char *__asan_default_options();
extern "C" const char *__asan_default_options() {
    return "detect_leaks=0:new_delete_type_mismatch=0";
}
