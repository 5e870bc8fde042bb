// A synthetic session of very large colour frames (8192 x 8192, each several hundred
// milliseconds to decode): what the playback benchmarks time a stop or a whole read against.

#pragma once

#include "kvtest/SyntheticRecording.h"

#include <string>

namespace kvtest {

// Records a tenth of a second of 8192 x 8192 colour frames (no multi-camera frames, small IMU
// images) into `path`; false when the recording could not be written.
inline bool recordLargeColourSession(const std::string& path)
{
    SyntheticSessionOptions options;
    options.seconds = 0.1;
    options.colorWidth = 8192;
    options.colorHeight = 8192;
    options.multiCameraCount = 0;
    options.iosWidth = 64;
    options.iosHeight = 48;
    return recordSyntheticSession(path, options);
}

} // namespace kvtest
