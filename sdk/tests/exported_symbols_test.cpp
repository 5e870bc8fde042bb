#include <KV/Version.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// The shared library exports what is marked for export and nothing of its internals.
TEST(KelvoraLibraryTest, ExportsOnlyMarkedSymbols)
{
    void* handle = dlopen(KELVORA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(handle, "_ZN2KV13versionStringEv"), nullptr);
    dlclose(handle);

    const std::string command = std::string("nm -D --defined-only '") + KELVORA_LIBRARY_PATH + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    char line[4096];
    int exported = 0;
    while (fgets(line, sizeof line, pipe.get())) {
        std::string symbol(line);
        if (symbol.find(" T ") == std::string::npos && symbol.find(" W ") == std::string::npos)
            continue;
        if (symbol.find("_init") != std::string::npos || symbol.find("_fini") != std::string::npos)
            continue;
        ++exported;
        // Every exported code symbol belongs to the KV namespace or is a plain KV_ function.
        const bool kvNamespace = symbol.find("N2KV") != std::string::npos || symbol.find("2KV") != std::string::npos;
        const bool kvFunction = symbol.find(" KV_") != std::string::npos;
        EXPECT_TRUE(kvNamespace || kvFunction) << "unexpected export: " << symbol;
    }
    EXPECT_GT(exported, 0);
}

TEST(KelvoraLibraryTest, VersionIsLinkedAtLoadTime)
{
    EXPECT_STREQ(KV::versionString(), "0.1.0");
}

} // namespace
