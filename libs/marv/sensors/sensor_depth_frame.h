#pragma once

// The tagged chunks of one depth-frame packet of a sensor recording, and the bit-packed depth
// codec shared with the network stream.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace marv {

// Decodes a whole depth image of `count` 16-bit values of the bit-packed depth codec from
// `length` bytes into `values`: false, and `values` empty, when `length` bytes cannot hold that
// many values (checked before anything is sized) or the input ends before the last of them.
// Nothing is read past `length`.
bool decodeCompressedDepth(const uint8_t* data, size_t length, size_t count, std::vector<uint16_t>& values);

// One depth packet, read chunk by chunk: {uint32 id, uint32 length, payload}, little-endian.
//   1 depth intrinsics (int32 width, int32 height, float32 fx, fy, cx, cy, then five distortion
//     coefficients not used here)
//   2 depth-shift parameters a (emitter distance), b (reference distance), c (plane pixel size)
//   3 not used
//   4 first int32: depth-shift pixel size factor d
//   5 double at byte 56: depth offset e (millimetres)
//   6 frame time stamp (double, seconds)
//   7 the bit-packed depth image (width x height values of chunk 1; one that holds fewer values
//     is not kept)
//   8 float32 depth offset (millimetres) of the recorder's own depth conversion
//  10 the depth in millimetres as float32, row by row (recordings whose frames hold no raw
//     sensor depth)
class SensorDepthFrame
{
public:
    // The largest width or height accepted from chunk 1; bigger frames are not decoded.
    static constexpr int32_t kMaxSide = 8192;

    // Resets every field, then reads the chunks of `buffer`. A chunk whose payload would run past
    // the end stops the reading; unknown chunk ids are skipped. A depth chunk met before a
    // usable size (chunk 1 with 1..kMaxSide on both sides) is ignored.
    void deserialize(const uint8_t* buffer, size_t length);

    int32_t width = 0;
    int32_t height = 0;
    float fx, fy, cx, cy;     // of chunk 1
    float emitterDistance;    // a
    float referenceDistance;  // b
    float planePixelSize;     // c
    int32_t pixelSizeFactor;  // d
    double depthOffset;       // e
    float recordedDepthOffset; // of chunk 8, NaN without one
    double timestamp;         // seconds
    // width x height values once a chunk 7 holding that many was read, empty otherwise.
    std::vector<uint16_t> depth;
    // True once a chunk 7 was met after a usable size, whole or not.
    bool hasDepthChunk = false;
    // width x height values once a chunk 10 of exactly that many floats was read, empty
    // otherwise.
    std::vector<float> millimetres;

    SensorDepthFrame() { reset(); }
    void reset();
};

} // namespace marv
