// Writes the synthetic capture session into a BVR file, for programs that use the library only
// through its shared library and cannot reach the recorder. Usage: <path> [seconds]
// Prints "<frame sets> <IMU samples>" and exits 0 on success.

#include "kvtest/SyntheticRecording.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <path> [seconds]\n", argv[0]);
        return 2;
    }
    kvtest::SyntheticSessionOptions options;
    options.seconds = argc > 2 ? std::atof(argv[2]) : 0.5;
    options.iosWidth = 64;
    options.iosHeight = 48;
    kvtest::SyntheticSessionCounts counts;
    if (!kvtest::recordSyntheticSession(argv[1], options, &counts))
        return 1;
    std::printf("%d %d\n", counts.frameSets, counts.imuSamples);
    return 0;
}
