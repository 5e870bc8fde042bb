#include <KV/Version.h>
#include <ntk/utils/debug.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("maravel %s (kelvora %s)\n", "0.1.0", KV::versionString());
            return 0;
        }
    }
    ntk_log_info("Maravel, linked with Kelvora %s", KV::versionString());
    return 0;
}
