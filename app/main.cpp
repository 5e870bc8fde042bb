#include "program.h"

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#endif

int main(int argc, char** argv)
{
#if defined(__SANITIZE_ADDRESS__)
    // Sanitized builds only: Mesa unloads its software GL driver when the last context goes,
    // before the leak checker runs at exit, and what the driver's globals pointed to would be
    // reported as leaks of an unknown module. Held loaded, its globals still reach what it keeps.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
#endif
    return maravel::runProgram(argc, argv);
}
