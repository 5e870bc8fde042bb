// The `maravel` launcher: it loads the program library beside it and calls its entry (see
// program_library.h for why the program is a library loaded with RTLD_LOCAL).

#include "program_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The entry's type, taken from its declaration without a reference the linker would resolve.
using ProgramEntry = decltype(&maravel_program_main);

// The folder of this executable, or an empty string (with errno set) when it cannot be read.
std::string executableFolder()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return std::string();
    path[length] = '\0';
    const char* slash = std::strrchr(path, '/');
    return slash ? std::string(path, static_cast<std::size_t>(slash - path)) : std::string();
}

} // namespace

int main(int argc, char** argv)
{
#if defined(__SANITIZE_ADDRESS__)
    // Sanitized builds only: Mesa unloads its software GL driver when the last context goes,
    // before the leak checker runs at exit, and what the driver's globals pointed to would be
    // reported as leaks of an unknown module. Held loaded, its globals still reach what it keeps.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
#endif
    const std::string folder = executableFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "maravel: cannot find the folder of this program (/proc/self/exe): %s\n",
                     std::strerror(errno));
        return kExitProgramNotLoaded;
    }
    const std::string library = folder + "/" MARAVEL_PROGRAM_LIBRARY;
    // Functions are bound at their first call, as for any program the loader starts: most of what
    // the libraries offer is never called in a run. A missing library fails here.
    void* program = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!program) {
        const char* reason = dlerror();
        std::fprintf(stderr, "maravel: cannot load the program library: %s\n", reason ? reason : library.c_str());
        return kExitProgramNotLoaded;
    }
    const auto entry = reinterpret_cast<ProgramEntry>(dlsym(program, MARAVEL_PROGRAM_ENTRY));
    if (!entry) {
        std::fprintf(stderr, "maravel: %s has no entry point %s\n", library.c_str(), MARAVEL_PROGRAM_ENTRY);
        return kExitProgramNotLoaded;
    }
    return entry(argc, argv);
}
