#pragma once

// Views of the test-support box room for the relocaliser's tests: depth, grey and three-channel
// colour (the grey in every channel) at 320 x 240, camera 0 with an instantaneous exposure, the
// camera's pose and the room's up direction (+y) in the camera; and estimation values that suit
// the room.

#include "reloc/forest/TrainingOptions.h"
#include "reloc/relocalizer/PoseEstimation.h"

#include "kvtest/RoomFrames.h"

namespace relocalizer_test {

constexpr int32_t kRoomWidth = 320;
constexpr int32_t kRoomHeight = 240;

inline KV::Intrinsics roomIntrinsics()
{
    return KV::Intrinsics(kRoomWidth, kRoomHeight, 262.5f, 262.5f, 160.0f, 120.0f, 0, 0, 0, 0, 0);
}

struct RoomView {
    DepthImage depth;
    CameraImage grey;
    CameraImage rgb;
    Pose3f pose; // camera to room
    float up[3];
};

// The view of the room's orbit at `degrees`, its images stamped with time `degrees` seconds.
inline void renderRoomView(double degrees, RoomView& view, bool noise = true)
{
    kvtest::RoomRgbdFrame frame;
    kvtest::RoomFrameOptions options;
    options.noise = options.quantise = options.edgeHoles = noise;
    options.headlight = false;
    renderRoomFrame(frame, kvtest::roomOrbitPose(degrees), options, roomIntrinsics());
    view.depth.assign(frame.depth);
    view.depth.metadata.intrinsics = roomIntrinsics();
    view.pose = frame.cameraToWorld;
    ImageMetadata metadata;
    metadata.intrinsics = roomIntrinsics();
    metadata.cameraKind = 0;
    metadata.instantExposure = 1;
    metadata.timestamp = degrees + 1.0;
    view.grey = CameraImage(frame.intensity);
    view.grey.metadata = metadata;
    view.rgb.allocate(kRoomWidth, kRoomHeight, 3);
    for (int32_t y = 0; y < kRoomHeight; ++y)
        for (int32_t x = 0; x < kRoomWidth; ++x)
            for (int c = 0; c < 3; ++c)
                view.rgb.pixels.data()[y * view.rgb.stride + 3 * x + c] =
                    view.grey.pixels.data()[y * view.grey.stride + x];
    view.rgb.metadata = metadata;
    for (int k = 0; k < 3; ++k)
        view.up[k] = view.pose.r(1, k);
}

// Values of the engine's kind for the room: 256 hypotheses raced over batches of 500 samples.
inline bv::reloc::EstimationOptions roomEstimation()
{
    bv::reloc::EstimationOptions o;
    o.hypothesisCount = 256;
    o.batchSize = 500;
    o.maxRounds = 10;
    o.rigidityTolerance = 0.05f;
    o.minDepth = 0.3f;
    o.maxDepth = 6.0f;
    o.inlierDistance = 0.05f;
    o.dropFailedHypotheses = true;
    o.averagingMinHypotheses = 2;
    o.averagingMaxHypotheses = 16;
    o.addGravityVariant = true;
    o.maxGravityAngle = 10.0f;
    o.finalInlierDistance = 0.05f;
    o.minFinalInliers = 400;
    return o;
}

// Training of the room's tests: 3 trees of 500 samples a keyframe.
inline bv::reloc::TrainingOptions roomTraining()
{
    bv::reloc::TrainingOptions o;
    o.treeCount = 3;
    o.samplesPerFrame = 500;
    return o;
}

} // namespace relocalizer_test

#include "base/serialization/MemoryBlockBuffer.h"
#include "reloc/forest/ForestTraining.h"
#include "reloc/forest/RelocalizerForm.h"

#include <memory>
#include <vector>

namespace relocalizer_test {

// The saved form of a forest trained (3 trees, 500 samples a keyframe) on 20 views of the room's
// orbit, 18 degrees apart; trained once per program and only read.
inline const std::vector<uint8_t>& roomForestForm()
{
    static const std::vector<uint8_t> bytes = [] {
        bv::reloc::TrainingKeyframeList keyframes;
        for (int i = 0; i < 20; ++i) {
            RoomView v;
            renderRoomView(18.0 * i, v);
            keyframes.push_back(std::make_shared<bv::reloc::TrainingKeyframe>(
                v.depth, v.grey, v.rgb, bv::reloc::RollMatrix::fromGravity(v.up[0], v.up[1], v.up[2]), v.pose));
        }
        bv::reloc::RegressionForest forest;
        bv::reloc::ForestEngine engine(0);
        bv::reloc::trainForestFromKeyframes(forest, 0, roomTraining(), keyframes, engine, 2);
        bv::MemoryBlockBuffer buffer;
        bv::reloc::writeRelocalizerForm(buffer, &forest);
        return std::vector<uint8_t>(buffer.block().data(), buffer.block().data() + buffer.block().size());
    }();
    return bytes;
}

inline std::unique_ptr<bv::reloc::RegressionForest> roomForest()
{
    std::unique_ptr<bv::reloc::RegressionForest> forest;
    const std::vector<uint8_t>& bytes = roomForestForm();
    bv::reloc::readRelocalizerForm(ByteBuffer::view(bytes.data(), bytes.size()), 0, forest);
    return forest;
}

} // namespace relocalizer_test
