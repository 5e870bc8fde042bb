#pragma once

// A recorded TUM stretch as a user's program gets it (written into a BVR recording and played back
// by KV::CaptureSession without dropping), each played depth frame with the ground-truth pose at
// its set's time, in a world moved so that the desk 1.5 m ahead of the first camera lies at the
// centre of a cube of side × voxel metres with its corner at the origin (where the dense grid
// sits).

#include "slam/tests/tum_capture_playback.h"

#include <memory>
#include <string>
#include <vector>

namespace enginetest {

struct PlayedStretch {
    std::vector<std::shared_ptr<DepthFrameData>> depth; // registered to the colour camera
    std::vector<Pose3f> poses;                           // camera to the moved world
    std::vector<size_t> stretchIndex;                    // the stretch frame each came from
};

// The played sets' frames in order, each depth frame registered to its colour camera.
struct PlayedFrames {
    std::vector<std::shared_ptr<DepthFrameData>> depth;
    std::vector<std::shared_ptr<ColorFrameData>> colour;
};

inline PlayedFrames playRegistered(const kvtest::TumStretch& stretch, const std::string& path)
{
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    PlayedFrames played;
    for (const KV::CaptureSessionSample& set : tumplayback::playStretch(stretch, path)) {
        if (!set.depthFrame.that() || !set.visibleFrame.that())
            continue;
        std::shared_ptr<ColorFrameData> colour = set.visibleFrame.that()->payload;
        std::shared_ptr<DepthFrameData> depth = set.depthFrame.that()->payload;
        depth->metadata.setReference(colour->metadata.cameraKind, atColour, true);
        played.depth.push_back(depth);
        played.colour.push_back(colour);
    }
    return played;
}

inline PlayedStretch playAtTruePoses(const kvtest::TumStretch& stretch, const std::string& path, int side,
                                     float voxelSize)
{
    constexpr float kCentreDepth = 1.5f; // metres ahead of the first camera
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    PlayedStretch played;
    Pose3f shift;
    for (const KV::CaptureSessionSample& set : tumplayback::playStretch(stretch, path)) {
        if (!set.depthFrame.that() || !set.visibleFrame.that())
            continue;
        const ImageMetadata& colour = set.visibleFrame.that()->payload->metadata;
        std::shared_ptr<DepthFrameData> depth = set.depthFrame.that()->payload;
        depth->metadata.setReference(colour.cameraKind, atColour, true);
        Pose3f pose;
        if (!stretch.groundTruthPose(colour.timestamp, pose))
            continue;
        size_t index = 0;
        while (index + 1 < stretch.size() && std::fabs(stretch.frame(index).colourTime - colour.timestamp) > 1e-4)
            ++index;
        if (played.depth.empty()) {
            const BVVector3<float> ahead = pose * BVVector3<float>{0.0f, 0.0f, kCentreDepth};
            const float centre = 0.5f * float(side) * voxelSize;
            shift = Pose3f::fromTranslation(centre - ahead.x, centre - ahead.y, centre - ahead.z);
        }
        played.depth.push_back(depth);
        played.poses.push_back(shift * pose);
        played.stretchIndex.push_back(index);
    }
    return played;
}

} // namespace enginetest
