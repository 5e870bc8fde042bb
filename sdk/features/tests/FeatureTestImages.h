#pragma once

// Camera images of the feature tests: 8-bit pixels with pinhole intrinsics in their metadata.

#include "frames/images/CameraImage.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace featuretest {

inline void fillCameraImage(CameraImage& image, const std::vector<uint8_t>& pixels, int width,
                            int height)
{
    image.allocate8bit(width, height);
    if (!pixels.empty())
        std::memcpy(image.pixels.data(), pixels.data(), pixels.size());
}

// A distortion-free pinhole camera of the image's size, principal point at the centre.
inline KV::Intrinsics pinhole(int width, int height, float focal)
{
    return KV::Intrinsics(width, height, focal, focal, width * 0.5f, height * 0.5f, 0, 0, 0, 0, 0);
}

} // namespace featuretest
