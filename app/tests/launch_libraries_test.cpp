// What the dynamic loader maps before the program's main: none of the large optional libraries
// that are loaded on first use (image codecs with their format libraries, video codecs, OpenCV's
// GUI windows). Each would add its whole dependency tree to every launch. The `maravel` launcher
// itself needs only the C and C++ runtimes; the program library it loads needs the rest, kept out
// of the process's global scope.

#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace launch_libraries_test {

// What `command` prints, standard error included; its exit status in `status` when given.
std::string outputOf(const std::string& command, int* status = nullptr)
{
    std::string listing;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t count = 0;
        while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            listing.append(buffer, count);
        const int result = pclose(pipe);
        if (status)
            *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }
    return listing;
}

// The loader's list of what `path` needs, as ldd prints it.
std::string loadedAtLaunch(const std::string& path)
{
    return outputOf("ldd '" + path + "'");
}

TEST(MaravelLaunchLibraries, LeavesCodecAndDebugWindowLibrariesForFirstUse)
{
    const std::string listing = loadedAtLaunch(MARAVEL_PROGRAM) + loadedAtLaunch(MARAVEL_PROGRAM_LIBRARY);
    ASSERT_NE(listing.find("libkelvora.so"), std::string::npos) << listing;
    ASSERT_NE(listing.find("libQt5Quick.so"), std::string::npos) << listing;
    for (const char* deferred :
         {"libopencv_imgcodecs.so", "libgdal.so", "libavcodec.so", "libavutil.so", "libopencv_highgui.so"})
        EXPECT_EQ(listing.find(deferred), std::string::npos) << deferred << " is loaded at launch";
}

TEST(MaravelLaunchLibraries, TheLauncherLeavesTheProgramsLibrariesToTheProgramLibrary)
{
    const std::string launcher = loadedAtLaunch(MARAVEL_PROGRAM);
    ASSERT_NE(launcher.find("libc.so"), std::string::npos) << launcher;
    for (const char* library : {"libkelvora.so", "libQt5Core.so", "libopencv_core.so", "libGL"})
        EXPECT_EQ(launcher.find(library), std::string::npos) << library << " is in the launcher's global scope";
}

TEST(MaravelLaunchLibraries, ALauncherWithoutItsProgramLibrarySaysSoAndExits)
{
    testsupport::TempDir dir("launcher_alone");
    const std::string copy = dir.fileUtf8("maravel");
    std::filesystem::copy_file(MARAVEL_PROGRAM, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    int status = 0;
    const std::string output = outputOf("'" + copy + "' --version", &status);
    EXPECT_EQ(status, 127) << output;
    EXPECT_NE(output.find("maravel: cannot load the program library: " + dir.fileUtf8("libmaravel_program.so")),
              std::string::npos)
        << output;
}

} // namespace launch_libraries_test
