// The World's queries across frames on point landmarks: which frames share a frame's landmarks,
// and where a landmark lies in a frame's camera.

#include "slam/world/World.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace bv {
namespace slam {

// Answers landmark questions from the observation graph and the frames' own features. The
// covisibility query goes from a frame to its landmarks and on to their observers; a set keeps a
// frame that shares several landmarks from appearing twice, and sorting replaces the set's
// arbitrary order. The other two queries resolve a landmark through its hosting frame and report a
// failed lookup as false or a null pair.
std::vector<FrameId> World::framesObservingSameLandmarks(const FrameId& frame) const
{
    const ObservationGraph& graph = *observationIndex.pointGraph;
    std::vector<FrameId> result;
    const auto observed = graph.frames().find(frame);
    if (observed == graph.frames().end())
        return result;
    std::unordered_set<FrameId, FrameIdHash> sharing;
    for (const auto& entry : observed->second) {
        const auto observers = graph.landmarks().find(entry.first.landmark);
        if (observers == graph.landmarks().end())
            continue;
        for (const auto& observation : observers->second)
            if (observation.first.frame != frame)
                sharing.insert(observation.first.frame);
    }
    result.assign(sharing.begin(), sharing.end());
    std::sort(result.begin(), result.end());
    return result;
}

// The camera index is checked before the landmark is looked up, so a bad index throws even when
// the landmark is missing. On false, out and slot are untouched.
bool World::landmarkPositionInCamera(const FeatureRef& landmark, const Frame& frame,
                                     int32_t camera, Vector3& out,
                                     const PointFeature** slot) const
{
    const FrameImageData* cameraRecord = nullptr;
    if (camera != Frame::kFrameCamera) {
        if (camera < 0 || static_cast<size_t>(camera) >= frame.cameras.size())
            throw std::out_of_range("camera index " + std::to_string(camera) +
                                    " names no camera record of the frame");
        cameraRecord = &frame.cameras[static_cast<size_t>(camera)];
    }

    const PointFeature* point = nullptr;
    BVVector3<double> inFrame;
    // A landmark hosted by this frame needs neither poses nor findFrame, so the frame need not be
    // one the World can look up.
    if (landmark.frame == frame.id) {
        point = frame.pointFeature(landmark);
        if (!point)
            return false;
        const Vector3& p = point->position();
        inFrame = {p[0], p[1], p[2]};
    } else {
        const std::shared_ptr<Frame> host = findFrame(landmark.frame);
        if (!host)
            return false;
        point = host->pointFeature(landmark);
        if (!point)
            return false;
        const Vector3& p = point->position();
        // The position is relative to its host: the host's pose lifts it into the world, and
        // inversePose brings it into this frame.
        inFrame = frame.inversePose * (host->pose * BVVector3<double>{p[0], p[1], p[2]});
    }

    if (cameraRecord) {
        // Into the camera: Rᵀ · (P − t) with (R, t) the camera's pose in the frame.
        const double* m = cameraRecord->bodyFromCamera.m;
        const double d[3] = {inFrame.x - m[9], inFrame.y - m[10], inFrame.z - m[11]};
        // The rotation is stored column by column, so row i of Rᵀ is three consecutive entries:
        // out[1] uses m[3], m[4] and m[5].
        for (int i = 0; i < 3; ++i)
            out[i] = m[3 * i] * d[0] + m[3 * i + 1] * d[1] + m[3 * i + 2] * d[2];
    } else {
        out = {inFrame.x, inFrame.y, inFrame.z};
    }
    if (slot)
        *slot = point;
    return true;
}

std::pair<LineFeature*, std::shared_ptr<Frame>>
World::lineLandmarkOfObservation(const FeatureMatch& observation) const
{
    std::shared_ptr<Frame> frame = findFrame(observation.feature.frame);
    LineFeature* line = frame ? frame->lineFeature(observation.feature) : nullptr;
    if (!line)
        return {nullptr, nullptr};
    // The frame travels with the line pointer, so it stays alive for as long as the caller keeps
    // the pair.
    return {line, std::move(frame)};
}

} // namespace slam
} // namespace bv
