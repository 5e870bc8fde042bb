#pragma once

// Kelvora capture samples for the Kelvora Core grabber's tests, made through the SDK's public
// API only: frames are read from shared-memory blocks in the fixed layout the SDK documents for
// handing frames between processes (records of tag, length and payload; the 576-byte depth and
// 376-byte image metadata), accelerometer events through their setter.

#include <KV/CaptureSessionSample.h>

#include <cstdint>
#include <vector>

namespace kelvoratest {

struct DepthSpec
{
    int width = 32;
    int height = 24;
    float fx = 30, fy = 31, cx = 16, cy = 12;
    double timestamp = 1.0; // seconds
    // Millimetres, row by row; empty: every pixel at `depthMm`.
    std::vector<float> millimetres;
    float depthMm = 1500.0f;
    // The visible camera's pose in the depth camera's frame: tx, ty, tz (metres), qx, qy, qz, qw.
    bool hasVisiblePose = true;
    float visiblePose[7] = {0, 0, 0, 0, 0, 0, 1};
};

struct ColorSpec
{
    int width = 40;
    int height = 30;
    float fx = 35, fy = 36, cx = 20, cy = 15;
    double timestamp = 1.0;
    // Luma of pixel i; the colour frame's RGB copy derives from it.
    uint8_t lumaBase = 10;
};

KV::DepthFrame makeDepthFrame(const DepthSpec& spec);
KV::ColorFrame makeColorFrame(const ColorSpec& spec);

// A depth-only sample (type 3) and a synchronized one (type 6).
KV::CaptureSessionSample depthSample(const DepthSpec& spec);
KV::CaptureSessionSample synchronizedSample(const DepthSpec& depth, const ColorSpec& colour);
KV::CaptureSessionSample accelerometerSample(double x, double y, double z, double timestamp);

} // namespace kelvoratest
