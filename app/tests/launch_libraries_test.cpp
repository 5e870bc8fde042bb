// What the dynamic loader maps before the program's main: none of the large optional libraries
// that are loaded on first use (image codecs with their format libraries, video codecs, OpenCV's
// GUI windows). Each would add its whole dependency tree to every launch.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace launch_libraries_test {

// The loader's list of what `path` needs, as ldd prints it.
std::string loadedAtLaunch(const std::string& path)
{
    std::string listing;
    if (FILE* pipe = popen(("ldd '" + path + "' 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t count = 0;
        while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            listing.append(buffer, count);
        pclose(pipe);
    }
    return listing;
}

TEST(MaravelLaunchLibraries, LeavesCodecAndDebugWindowLibrariesForFirstUse)
{
    const std::string listing = loadedAtLaunch(MARAVEL_PROGRAM);
    ASSERT_NE(listing.find("libkelvora.so"), std::string::npos) << listing;
    ASSERT_NE(listing.find("libQt5Quick.so"), std::string::npos) << listing;
    for (const char* deferred :
         {"libopencv_imgcodecs.so", "libgdal.so", "libavcodec.so", "libavutil.so", "libopencv_highgui.so"})
        EXPECT_EQ(listing.find(deferred), std::string::npos) << deferred << " is loaded at launch";
}

} // namespace launch_libraries_test
