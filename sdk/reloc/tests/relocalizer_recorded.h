#pragma once

// The recorded TUM fr1/rpy frames as the relocaliser's back end would hand them over, in a scene
// frame with y up, and the training on every fifth frame of the first half of the slower stretch
// at its ground truth that the end-to-end test and the comparison benchmark share.

#include "reloc/relocalizer/Relocalizer.h"

#include "kvtest/TumStretch.h"
#include "relocalizer_frames.h"
#include "relocalizer_room.h"

namespace relocalizer_test {

constexpr size_t kTrainingStride = 5;

// The motion-capture world has z up; the relocaliser's scene has y up: (x, y, z) → (x, z, -y).
inline Pose3f sceneFromWorld()
{
    Pose3f a = Pose3f::identity();
    a.r(1, 1) = 0;
    a.r(2, 2) = 0;
    a.r(1, 2) = 1;
    a.r(2, 1) = -1;
    return a;
}

struct RecordedFrame {
    RgbdFrame frame;
    Pose3f pose; // colour camera to scene
    float up[3]; // scene up in the camera, from the accelerometer
};

inline bool loadRecordedFrame(const kvtest::TumStretch& stretch, size_t index, RecordedFrame& out)
{
    DepthImage depth;
    CameraImage rgb;
    Pose3f world;
    BVVector3<float> down;
    const double time = stretch.frame(index).colourTime;
    if (!stretch.loadDepth(index, depth) || !stretch.loadColour(index, rgb) ||
        !stretch.groundTruthPose(time, world) || !stretch.gravityDirection(time, down))
        return false;
    out.frame = rgbdFrame(rgbaOf(rgb), depth, time, kvtest::TumStretch::intrinsics());
    out.pose = sceneFromWorld() * world;
    out.up[0] = -down.x;
    out.up[1] = -down.y;
    out.up[2] = -down.z;
    return true;
}

// The room's values with a smaller race (512 hypotheses over batches of 250 samples) and the
// tolerance of a hand-held accelerometer.
inline bv::reloc::EstimationOptions recordedEstimation()
{
    bv::reloc::EstimationOptions o = roomEstimation();
    o.hypothesisCount = 512;
    o.batchSize = 250;
    o.maxGravityAngle = 15.0f;
    o.minFinalInliers = 500;
    return o;
}

// The defaults with 2,000 samples a keyframe.
inline bv::reloc::TrainingOptions recordedTraining()
{
    bv::reloc::TrainingOptions o;
    o.samplesPerFrame = 2000;
    return o;
}

// Feeds every fifth frame of the first half of the slow stretch to the trainer in the back end's
// order (pass 2, training with the last); false when a frame cannot be read.
inline bool trainOnFirstHalf(bv::reloc::Relocalizer& trainer, const kvtest::TumStretch& slow)
{
    const size_t half = slow.size() / 2;
    const uint32_t pass = bv::reloc::kRetrainingPass;
    for (size_t i = 0; i < half; i += kTrainingStride) {
        RecordedFrame f;
        if (!loadRecordedFrame(slow, i, f))
            return false;
        trainer.insertFrame(&pass, f.frame.depth->millimeterImage, f.frame.grey, f.frame.rgb, f.up, f.pose,
                            i + kTrainingStride >= half);
    }
    return true;
}

} // namespace relocalizer_test
