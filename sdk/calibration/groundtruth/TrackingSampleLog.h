#pragma once

// What a tracker reported frame by frame while the engine ran on a dataset, kept so that the
// evaluation can turn it into a trajectory in one frame of reference after the run.

#include "calibration/groundtruth/GroundTruthData.h"

#include "frames/images/ImageMetadata.h"

#include <cstdint>
#include <vector>

struct TrackingSample {
    ImageMetadata metadata;                // colour image metadata of the tracked frame
    double colorTime = bv::unsetDouble();  // seconds: mid-exposure (or prediction) time
    double frameTime = bv::unsetDouble();  // seconds: frame timestamp; NaN for predictions
    PoseInFrame pose;
    BVVector3<float> linearVelocity{bv::unsetFloat(), bv::unsetFloat(), bv::unsetFloat()};
    BVVector3<float> angularVelocity{bv::unsetFloat(), bv::unsetFloat(), bv::unsetFloat()}; // body
    bool statusFlag = true;
    bool secondFlag = true;
};

struct TrackingSampleLog {
    std::vector<TrackingSample> samples;
    // Never appended to here; copied, shifted and converted like `samples`.
    std::vector<TrackingSample> secondarySamples;
    bv::FrameOfReference frame = bv::FrameOfReference::Invalid;      // of the recorded poses
    bv::FrameOfReference colorFrame = bv::FrameOfReference::Invalid; // of the tracked images
    std::int32_t reserved = 0;
    std::int32_t frameCount = 0;     // frames recorded, with or without pose
    std::int32_t untrackedCount = 0; // frames recorded without pose
    std::vector<double> untrackedTimes;
    std::int32_t statusFlagCount = 0;

    // A tracked frame: times are the colour mid-exposure and the frame timestamp, both plus
    // `timeOffset` (seconds).
    void addTrackedFrame(const PoseInFrame& pose, const BVVector3<float>& linearVelocity,
                         const BVVector3<float>& angularVelocity,
                         const ImageMetadata& colorMetadata, double frameTimestamp,
                         bool statusFlag, bool secondFlag, double timeOffset);
    void addPrediction(const PoseInFrame& pose, const BVVector3<float>& linearVelocity,
                       const BVVector3<float>& angularVelocity, bool statusFlag,
                       bool secondFlag, double predictionTime);
    void addUntrackedTime(double time);
    // Adds `offset` seconds to the sample times of both lists (not to untrackedTimes).
    void shiftTimes(double offset);
    bool hasSamples() const { return !samples.empty(); }
    // One pose per sample expressed in `target`, stamped with frameTime for Depth and colorTime
    // otherwise; NaN poses where the frames cannot be related.
    std::vector<StampedPose> samplesIn(bv::FrameOfReference target) const;
    std::vector<StampedPose> secondarySamplesIn(bv::FrameOfReference target) const;
};
