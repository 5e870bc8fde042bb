#pragma once

// Colour frames and tracked poses for the learned-depth tests.

#include "scratch_paths.h"
#include "frames/color/ColorFrameData.h"
#include "tracking/records/ReferencedPose.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace learneddepthtest {

// An empty folder below the tests' scratch folder, of this process alone.
inline std::filesystem::path freshFolder(const std::string& name)
{
    const std::filesystem::path folder = inferencetest::scratchPath(name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// A width × height colour frame of a global-shutter camera (kind 0, instantaneous exposure, so
// its mid-exposure time is its timestamp) with pinhole intrinsics; luma x + y, neutral chroma.
inline std::shared_ptr<ColorFrameData> colourFrame(double timestamp, int32_t width = 64,
                                                   int32_t height = 48, float focal = 50.0f)
{
    auto frame = ColorFrameData::create();
    frame->allocatePlanes(width, height);
    ImageMetadata metadata;
    metadata.intrinsics = KV::Intrinsics(width, height, focal, focal, width * 0.5f, height * 0.5f, 0, 0, 0, 0, 0);
    metadata.timestamp = timestamp;
    metadata.cameraKind = 0;
    metadata.instantExposure = 1;
    frame->setMetadata(metadata);
    YCbCrImage& planes = *frame->planes;
    for (int32_t y = 0; y < planes.luma.height; ++y)
        for (int32_t x = 0; x < planes.luma.width; ++x)
            planes.luma.pixels.data()[y * planes.luma.stride + x] = uint8_t(x + y);
    std::memset(planes.chroma.pixels.data(), 128, planes.chroma.pixels.size());
    return frame;
}

// A tracked colour-camera pose (frameId 1) with identity frame transforms.
inline bv::ReferencedPose trackedPose(const Pose3f& pose)
{
    bv::ReferencedPose tracked;
    tracked.pose = pose;
    tracked.frameId = 1;
    tracked.frameTransform1 = Pose3f::identity();
    tracked.frameTransform2 = Pose3f::identity();
    return tracked;
}

} // namespace learneddepthtest
