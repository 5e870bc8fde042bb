// Compiled into every test program: the scratch folder of the build's tests, for code that writes
// below MARAVEL_TEST_TMP. CTest cannot hand a test more than one environment variable through
// test discovery, so the folder is set here (unless the caller chose another one), and made, so
// that a test writing there first finds it. The system's temporary folder of the tests and of the
// programs they start (TMPDIR, unless the caller chose one) is a folder below it: what the code
// under test keeps there on purpose, such as the private folder of a new scan nobody saved,
// stays in the build folder instead of piling up in /tmp run after run. In address-sanitized
// builds it also names the suppression files of tests/sanitizers (reports inside third-party
// libraries, each entry with its reason) for the programs it starts; this program's own
// settings are compiled in (tests/sanitizers/sanitizer_settings.cpp).

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>

#define MARAVEL_SANITIZER_SUPPRESSIONS(file) "suppressions=" MARAVEL_SOURCE_DIR "/tests/sanitizers/" file

// The sanitizers' own settings are those of tests/sanitizers, linked into every test program;
// programs built with MARAVEL_SANITIZER_FULL_STACKS record the whole stack of every allocation.
#if defined(MARAVEL_SANITIZER_FULL_STACKS)
extern "C" bool maravel_sanitizer_full_stacks() { return true; }
#endif
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Programs that a test starts (the application, recording writers) read only their environment:
// the suppressions go ahead of whatever options it already holds, so those still decide.
void passSuppressionsToChildren(const char* variable, const char* suppressions)
{
    const char* options = std::getenv(variable);
    if (options && std::strstr(options, "suppressions="))
        return;
    std::string value = suppressions;
    if (options && *options)
        value = value + ":" + options;
    setenv(variable, value.c_str(), 1);
}

// OpenNI2 loads its device drivers when it starts and unloads them when it shuts down, before
// the leak checker runs at exit: the blocks that the drivers' globals pointed to would then be
// reported as leaks of unknown modules that no suppression can name. In programs that link
// OpenNI2, the drivers are held loaded from the start, and their globals still reach what they
// keep.
void keepOpenNi2DriversLoaded()
{
    if (!dlopen("libOpenNI2.so.0", RTLD_LAZY | RTLD_NOLOAD))
        return;
    const std::filesystem::path drivers = "/usr/lib/x86_64-linux-gnu/OpenNI2/Drivers";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(drivers, error))
        if (entry.path().extension() == ".so")
            dlopen(entry.path().c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
}

// Mesa unloads its software GL driver when the last context goes, before the leak checker runs
// at exit (the same trouble as OpenNI2's drivers): in programs that link the GL libraries the
// driver is held loaded from the start.
void keepMesaDriverLoaded()
{
    if (!dlopen("libGLX.so.0", RTLD_LAZY | RTLD_NOLOAD) &&
        !dlopen("libEGL.so.1", RTLD_LAZY | RTLD_NOLOAD))
        return;
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
}
#endif

int prepareScratchFolder()
{
#if defined(__SANITIZE_ADDRESS__)
    passSuppressionsToChildren("ASAN_OPTIONS", MARAVEL_SANITIZER_SUPPRESSIONS("asan.supp"));
    passSuppressionsToChildren("LSAN_OPTIONS", MARAVEL_SANITIZER_SUPPRESSIONS("lsan.supp"));
    keepOpenNi2DriversLoaded();
    keepMesaDriverLoaded();
#endif
    setenv("MARAVEL_TEST_TMP", MARAVEL_TEST_TMP_DIR, 0);
    std::error_code ignored;
    std::filesystem::create_directories(std::getenv("MARAVEL_TEST_TMP"), ignored);
    if (!std::getenv("TMPDIR") || !*std::getenv("TMPDIR")) {
        const std::filesystem::path system = std::filesystem::path(std::getenv("MARAVEL_TEST_TMP")) / "system";
        if (std::filesystem::create_directories(system, ignored) || std::filesystem::is_directory(system, ignored))
            setenv("TMPDIR", system.c_str(), 1);
    }
    return 0;
}

const int kScratchFolderReady = prepareScratchFolder();

} // namespace
