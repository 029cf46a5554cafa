// Built into every program of a PONTRA_SANITIZE build, so the sanitizers are
// strict however the program is started, including by tests that give it an
// environment of its own: any report ends the process with a failure status,
// leaks are checked at exit, and only the listed third-party suppressions
// apply. Options in ASAN_OPTIONS and the like still add to these.
#ifndef PONTRA_SANITIZER_DIR
#error "PONTRA_SANITIZER_DIR must name the folder of the suppression files"
#endif

extern "C" {

const char *__asan_default_options()
{
    return "halt_on_error=1:detect_leaks=1:leak_check_at_exit=1:detect_stack_use_after_return=1:"
           "check_initialization_order=1:strict_init_order=1";
}

const char *__lsan_default_options()
{
    return "suppressions=" PONTRA_SANITIZER_DIR "/lsan.supp:print_suppressions=0";
}

const char *__ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

const char *__tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1:suppressions=" PONTRA_SANITIZER_DIR "/tsan.supp";
}

}  // extern "C"
