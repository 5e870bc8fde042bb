#pragma once

// A TUM stretch as an SDK recording: its frames file for the RGB-D recorder, and the recorder
// run as a child process.

#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "kvtest/TumStretch.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace xrtest {

inline std::string scratch(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    return std::string(root ? root : "/tmp") + "/" + name + "_" + std::to_string(getpid());
}

// The frames file of the SDK's RGB-D recorder: size and intrinsics, then per frame its time,
// 16-bit millimetres and blue, green, red bytes.
inline bool writeFramesFile(const kvtest::TumStretch& stretch, const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    const KV::Intrinsics k = kvtest::TumStretch::intrinsics();
    const int32_t size[2] = {k.width, k.height};
    const float lens[4] = {k.fx, k.fy, k.cx, k.cy};
    out.write(reinterpret_cast<const char*>(size), sizeof(size));
    out.write(reinterpret_cast<const char*>(lens), sizeof(lens));
    std::vector<uint16_t> millimetres(size_t(k.width) * size_t(k.height));
    std::vector<uint8_t> bgr(millimetres.size() * 3);
    for (size_t i = 0; i < stretch.size(); ++i) {
        DepthImage depth;
        CameraImage colour;
        if (!stretch.loadDepth(i, depth) || !stretch.loadColour(i, colour))
            return false;
        for (int32_t y = 0; y < k.height; ++y) {
            const float* row = reinterpret_cast<const float*>(depth.pixels.data() + y * depth.stride);
            const uint8_t* rgb = colour.pixels.data() + y * colour.stride;
            for (int32_t x = 0; x < k.width; ++x) {
                const size_t at = size_t(y) * size_t(k.width) + size_t(x);
                millimetres[at] = std::isnan(row[x]) ? 0 : uint16_t(std::lround(row[x]));
                bgr[3 * at] = rgb[3 * x + 2];
                bgr[3 * at + 1] = rgb[3 * x + 1];
                bgr[3 * at + 2] = rgb[3 * x];
            }
        }
        // Seconds from the stretch's start, as a session's clock counts them.
        const double time = stretch.frame(i).depthTime - stretch.frame(0).depthTime + 1.0;
        out.write(reinterpret_cast<const char*>(&time), 8);
        out.write(reinterpret_cast<const char*>(millimetres.data()), std::streamsize(millimetres.size() * 2));
        out.write(reinterpret_cast<const char*>(bgr.data()), std::streamsize(bgr.size()));
    }
    return bool(out);
}

inline int run(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace xrtest
