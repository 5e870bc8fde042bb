/*
 * Collects one record per tracked frame or prediction and turns the records into stamped poses in
 * one frame of reference. The add methods append while the engine runs and keep the counters in
 * step. shiftTimes then moves the stored times, and samplesIn and secondarySamplesIn build a new
 * list on each call, leaving the log as it was. Each sample carries its own pose frame and
 * extrinsics, so a conversion does not consult the log's frame field.
 */
#include "calibration/groundtruth/TrackingSampleLog.h"

#include "frames/color/ColorFrameTiming.h"

namespace {

using F = bv::FrameOfReference;

// The frame of the colour camera that took an image of the given camera kind.
F colorFrameOfCameraKind(std::uint8_t kind)
{
    switch (kind) {
    case 0: return F::iOSColor;
    case 1:
    case 2: return F::CoreVisible;
    case 3:
    case 6: return F::FirstColorCamera;
    default: return F::Unknown;
    }
}

std::vector<StampedPose> convert(const std::vector<TrackingSample>& samples, F target)
{
    std::vector<StampedPose> out;
    out.reserve(samples.size());
    // The result keeps the order and length of the samples: a pose that cannot be related still
    // takes its place, so indices match between both lists.
    for (const TrackingSample& sample : samples)
        out.push_back({sample.pose.expressIn(target),
                       target == F::Depth ? sample.frameTime : sample.colorTime});
    return out;
}

void shift(std::vector<TrackingSample>& samples, double offset)
{
    // Adding to an unset (NaN) time leaves it NaN, so the missing frameTime of a prediction stays
    // missing.
    for (TrackingSample& sample : samples) {
        sample.colorTime += offset;
        sample.frameTime += offset;
    }
}

} // namespace

void TrackingSampleLog::addTrackedFrame(const PoseInFrame& pose,
                                        const BVVector3<float>& linearVelocity,
                                        const BVVector3<float>& angularVelocity,
                                        const ImageMetadata& colorMetadata, double frameTimestamp,
                                        bool status, bool second, double timeOffset)
{
    ++frameCount;
    if (status)
        ++statusFlagCount;
    // The first frame that brings a usable value decides; later frames in another frame of
    // reference do not change it.
    if (bv::isUnsetFrame(frame))
        frame = pose.frame;
    if (bv::isUnsetFrame(colorFrame))
        colorFrame = colorFrameOfCameraKind(colorMetadata.cameraKind);
    TrackingSample sample;
    sample.colorTime = computeColorFrameTiming(colorMetadata).midExposure + timeOffset;
    sample.frameTime = frameTimestamp + timeOffset;
    sample.metadata = colorMetadata;
    sample.pose = pose;
    sample.linearVelocity = linearVelocity;
    sample.angularVelocity = angularVelocity;
    sample.statusFlag = status;
    sample.secondFlag = second;
    samples.push_back(std::move(sample));
}

void TrackingSampleLog::addPrediction(const PoseInFrame& pose,
                                      const BVVector3<float>& linearVelocity,
                                      const BVVector3<float>& angularVelocity, bool status,
                                      bool second, double predictionTime)
{
    ++frameCount;
    if (status)
        ++statusFlagCount;
    // A prediction has no image to name a colour camera, so the pose's frame stands for both
    // fields.
    if (bv::isUnsetFrame(frame)) {
        frame = pose.frame;
        colorFrame = pose.frame;
    }
    TrackingSample sample;
    sample.colorTime = predictionTime;
    sample.pose = pose;
    sample.linearVelocity = linearVelocity;
    sample.angularVelocity = angularVelocity;
    sample.statusFlag = status;
    sample.secondFlag = second;
    samples.push_back(std::move(sample));
}

void TrackingSampleLog::addUntrackedTime(double time)
{
    // Untracked frames count here too, so frames added through these methods satisfy frameCount =
    // samples.size() + untrackedCount.
    ++frameCount;
    ++untrackedCount;
    untrackedTimes.push_back(time);
}

void TrackingSampleLog::shiftTimes(double offset)
{
    shift(samples, offset);
    shift(secondarySamples, offset);
}

std::vector<StampedPose> TrackingSampleLog::samplesIn(bv::FrameOfReference target) const
{
    return convert(samples, target);
}

std::vector<StampedPose> TrackingSampleLog::secondarySamplesIn(bv::FrameOfReference target) const
{
    return convert(secondarySamples, target);
}
