// Sanitizer settings of the test programs, read by the sanitizers when a program starts (before
// any of our code runs). Only address-sanitized builds compile this file; every test program links
// it. The options of the environment (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS) still override
// them key by key, so scripts/test-sanitized and a developer's own settings decide where given.
//
// The suppressions are the files beside this one (asan.supp, lsan.supp): reports inside
// libraries that Debian ships without the sanitizers, each entry with its reason.

#if !defined(__SANITIZE_ADDRESS__)
#error "sanitizer_settings.cpp belongs to address-sanitized builds only"
#endif

#define MARAVEL_SANITIZER_FILE(file) MARAVEL_SOURCE_DIR "/tests/sanitizers/" file

extern "C" {

// Whether the program records the whole stack of every allocation: true in the programs built
// with MARAVEL_SANITIZER_FULL_STACKS, whose copy of the test environment defines it again.
// Slower than walking frame pointers, but Qt's libraries are built without them, so only then
// do leak reports show the Qt functions above an allocation that lsan.supp names.
__attribute__((weak)) bool maravel_sanitizer_full_stacks() { return false; }

// Every report ends the program (so that it fails its test instead of scrolling past), leaks are
// checked at exit, and string arguments are read up to their terminator. The checker does not
// follow __tls_get_addr: with Debian 12's C library its record of a thread's dynamic TLS blocks
// can hold a block with a wild range, and the leak check at exit then dies ("Tracer caught
// signal 11") instead of checking; the blocks are heap blocks the C library still points to, so
// the check reaches them through the thread's own TLS as it reaches any other heap block.
const char* __asan_default_options()
{
#define MARAVEL_ASAN_OPTIONS                                                                         \
    "suppressions=" MARAVEL_SANITIZER_FILE("asan.supp") ":halt_on_error=1:abort_on_error=0:"         \
                                                        "detect_leaks=1:strict_string_checks=1:"     \
                                                        "intercept_tls_get_addr=0"
    return maravel_sanitizer_full_stacks() ? MARAVEL_ASAN_OPTIONS ":fast_unwind_on_malloc=0"
                                           : MARAVEL_ASAN_OPTIONS;
#undef MARAVEL_ASAN_OPTIONS
}

const char* __lsan_default_options()
{
    return "suppressions=" MARAVEL_SANITIZER_FILE("lsan.supp") ":print_suppressions=0";
}

// A report of undefined behaviour ends the program and shows where it happened: a test that
// looks for its own function in a report (PadSanitizerReports) needs the stack.
const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

} // extern "C"
