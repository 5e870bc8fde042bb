// The Ceres instantiation of the epipolar functor lives in this one translation unit.

#include "slam/world/StereoEpipolarResiduals.h"

#include "slam/records/Frame.h"
#include "slam/records/FrameImageData.h"

#include <ceres/dynamic_autodiff_cost_function.h>

#include <cstring>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kStereoPairKind = 2;
constexpr int kIntrinsicsCorrectionSize = 4;
constexpr int kRotationCorrectionSize = 3;

// Both sources carry the same members: camera kind, the two intrinsics, the rig pose and the
// detected keypoint set with its second-camera matches.
template <typename Source>
int32_t addCorrespondencesOf(Source& source, StereoConsistencyMonitor& monitor)
{
    const KeypointSet& set = source.detectedKeypoints;
    // Tested before anything is appended, so a source that is no stereo pair leaves no empty
    // record behind.
    if (source.cameraKind != kStereoPairKind || set.secondaryKeypoints.empty())
        return 0;
    StereoPairRecord& record = monitor.appendPairRecord();
    record.intrinsicsFirst = source.primaryIntrinsics;
    record.intrinsicsSecond = source.secondaryIntrinsics;
    record.stereoPose = source.secondaryFromPrimary;
    const size_t count = set.keypoints.size();
    record.correspondences.reserve(count / 2);
    // The match list may be shorter than the keypoint list; keypoints beyond its end count as
    // unmatched.
    for (size_t i = 0; i < count && i < set.secondaryKeypoints.size(); ++i) {
        const KeyPoint& match = set.secondaryKeypoints[i];
        // Rejects size 0 (no partner) and also NaN, the mark StereoKeypointDepths.cpp leaves on
        // partners whose triangulation failed.
        if (match.size > 0)
            record.correspondences.push_back({set.keypoints[i].x, set.keypoints[i].y, match.x, match.y});
    }
    record.keypointCount = count;
    const int32_t added = int32_t(record.correspondences.size());
    // update() subtracts the same two amounts when it drops the record; both places must change
    // together.
    monitor.residualCount += added;
    monitor.keypointTotal += int32_t(count);
    return added;
}

} // namespace

StereoPairRecord::StereoPairRecord() : intrinsicsFirst(unsetIntrinsics()), intrinsicsSecond(unsetIntrinsics())
{
    // An all-zero matrix is no valid pose, so the extrinsics must be filled in before the record
    // is evaluated.
    std::memset(stereoPose.m, 0, sizeof stereoPose.m);
}

StereoPairRecord& StereoConsistencyMonitor::appendPairRecord()
{
    // A list keeps this reference valid while other records are appended or dropped.
    pairRecords.emplace_back();
    return pairRecords.back();
}

int32_t addStereoCorrespondences(FrameImageData& imageRecord, StereoConsistencyMonitor& monitor)
{
    return addCorrespondencesOf(imageRecord, monitor);
}

int32_t addStereoCorrespondences(Frame& frame, StereoConsistencyMonitor& monitor)
{
    return addCorrespondencesOf(frame, monitor);
}

ceres::CostFunction* makeEpipolarCostFunction(const StereoConsistencyMonitor& monitor, bool symmetric)
{
    auto* functor = new EpipolarDistanceFunctor;
    functor->symmetric = symmetric;
    functor->monitor = &monitor;
    // The cost function takes ownership of the functor, but not of the monitor behind it.
    auto* cost = new ceres::DynamicAutoDiffCostFunction<EpipolarDistanceFunctor, EpipolarDistanceFunctor::kStride>(functor);
    // The order of these calls fixes the functor's parameter indexes: 0 and 1 for the cameras, 2
    // for the rotation.
    cost->AddParameterBlock(kIntrinsicsCorrectionSize);
    cost->AddParameterBlock(kIntrinsicsCorrectionSize);
    cost->AddParameterBlock(kRotationCorrectionSize);
    int32_t residuals = 0;
    // The count is frozen here while each evaluation walks the records again, so pairRecords must
    // not change until the solve is over; an added correspondence would be written past the
    // residual array.
    for (const StereoPairRecord& record : monitor.pairRecords)
        residuals += int32_t(record.correspondences.size());
    cost->SetNumResiduals(symmetric ? 2 * residuals : residuals);
    return cost;
}

} // namespace slam
} // namespace bv
