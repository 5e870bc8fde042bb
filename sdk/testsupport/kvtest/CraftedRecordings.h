#pragma once

// Crafted recordings for the readers' hardening tests and benchmarks: a short synthetic session
// whose embedded JPEG images can be made to claim a giant size in their headers.

#include <string>

namespace kvtest {

// Sizes of the crafted session's images: colour (sensor and iOS) and each multi-camera camera.
inline constexpr int kCraftedColourWidth = 64;
inline constexpr int kCraftedColourHeight = 48;
inline constexpr int kCraftedCameraWidth = 32;
inline constexpr int kCraftedCameraHeight = 24;
// What a patched header claims: the decoders' largest image (16384 × 16384).
inline constexpr int kCraftedClaimSide = 16384;

// Which embedded image claims the giant size.
enum class GiantClaim {
    None,                              // the recording as written
    FirstColourImage,                  // the first colour frame's JPEG
    LastCameraOfFirstMultiCameraFrame, // the last camera's JPEG in the first multi-camera frame
};

// Records `seconds` of a synthetic session (depth, infrared, colour and, with `cameras` above 0,
// multi-camera frames of that many cameras, all JPEG) at path and patches the start-of-frame
// header of the chosen image. False when the session cannot be recorded or holds no such image.
bool recordCraftedSession(const std::string& path, int cameras, GiantClaim claim,
                          double seconds = 0.1);

} // namespace kvtest
