#pragma once

// Records a synthetic capture session into a BVR file through the recording writer: IMU at
// 200 Hz (gyroscope then accelerometer, device code 0), and at 30 Hz synchronized sets of depth
// (millimetres, or each raw depth kind in turn), infrared and sensor visible colour, an iOS
// colour frame, a multi-camera colour frame (a stereo pair by default) and a camera pose.
// Playback and ground-truth tests read what it wrote; every value follows from the frame index,
// so tests can check what they read back without keeping the frames.

#include <KV/Intrinsics.h>

#include <memory>
#include <string>

class DepthFrameData;

namespace kvtest {

// The depth a synthetic set carries: millimetre images only, or a raw depth kind (with its
// millimetres converted by the kind, as a live frame holds them).
enum class SyntheticDepthKind {
    Millimetres,
    Shift,        // pattern-projection shift values (depth source 2)
    Stereo,       // stereo disparities (depth source 1), always 320 × 240
    CompactShift, // compact shift of older recordings (depth source 4)
    LiDAR,        // LiDAR millimetres with confidence (depth source 5)
};
inline constexpr int kSyntheticDepthKindCount = 5;

struct SyntheticSessionOptions {
    double seconds = 5.0;
    int depthWidth = 64;
    int depthHeight = 48;
    int infraredWidth = 64;
    int infraredHeight = 48;
    int colorWidth = 64;
    int colorHeight = 48;
    // Cameras of the multi-camera frame of each set; 0 records none.
    int multiCameraCount = 2;
    int multiCameraWidth = 64;
    int multiCameraHeight = 48;
    int iosWidth = 1280;
    int iosHeight = 720;
    // Device model index of the iOS colour frames (the key of the reader's IMU delay).
    int deviceModel = 10;
    double startTime = 100.0;
    // Set i carries depth of kind i mod 5 (in the order of SyntheticDepthKind) instead of
    // millimetres only.
    bool everyDepthKind = false;
    // The depth kind of every set when everyDepthKind is false.
    SyntheticDepthKind depthKind = SyntheticDepthKind::Millimetres;
    // Colour codec of the recording: 0 H.264, 1 JPEG, 3 H.265.
    int colorCodec = 1;
};

struct SyntheticSessionCounts {
    int imuSamples = 0; // of each of gyroscope and accelerometer
    int frameSets = 0;
    int poses = 0;
};

inline constexpr double kSyntheticImuRate = 200.0;
inline constexpr double kSyntheticFrameRate = 30.0;

// The depth in millimetres of pixel (x, y) of set i.
float syntheticDepth(int set, int x, int y);
// The infrared sample of pixel (x, y) of set i.
unsigned short syntheticInfrared(int set, int x, int y);
// The uniform luma of camera c of the multi-camera frame of set i.
unsigned char syntheticMultiCameraLuma(int set, int camera);
// The x offset of camera c in the first camera, metres.
float syntheticMultiCameraBaseline(int camera);

// The depth kind of set i.
SyntheticDepthKind syntheticDepthKindOfSet(const SyntheticSessionOptions& options, int set);
// The depth payload of set i of that kind at time t (millimetre images sized from the options;
// raw kinds at their own sizes), as the recorder writes it.
std::shared_ptr<DepthFrameData> syntheticDepthPayload(const SyntheticSessionOptions& options,
                                                      SyntheticDepthKind kind, int set,
                                                      double time);

// A millimetre depth payload as the recorder writes it (the millimetre image stored, no raw
// kind, a plain millimetre source): k.width × k.height values, row-major; values that are not positive carry no depth (NaN).
std::shared_ptr<DepthFrameData> millimetreDepthPayload(const KV::Intrinsics& k, double time,
                                                       const float* millimetres);

// False when the writer could not start.
bool recordSyntheticSession(const std::string& path, const SyntheticSessionOptions& options,
                            SyntheticSessionCounts* counts = nullptr);

} // namespace kvtest
