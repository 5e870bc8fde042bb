// The point component of stereo pairs: the second cameras of the run's frames and the upgrade of
// an observation with a matched second keypoint to a cost measured in both cameras.

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaPoseComponent.h"
#include "slam/window/PosePointCosts.h"

#include "slam/geometry/PoseConversions.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "base/geometry/PoseHelpers.h"

#include <ceres/loss_function.h>

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

namespace {

// The second camera's keypoint of an unmatched first-camera keypoint has this level.
constexpr int32_t kUnmatchedLevel = -1;
// Index into the loss block's huber array for residuals measured in both cameras.
constexpr int kStereoHuber = 1;

using StereoCamera = LocalBaStereoPointComponent::StereoCamera;

// Fills the second camera from the stereo extrinsic (first camera into second), its intrinsics
// and the second keypoint set.
void fillStereoCamera(StereoCamera& camera, Pose3d secondFromFirst,
                      const KV::Intrinsics& second, KeypointSet& keypoints)
{
    // The extrinsic is passed by value, so this corrects a local copy and leaves the frame's
    // stored one alone.
    orthonormalizeRotation3dInPlace(secondFromFirst.m);
    const Se3Pose<double> extrinsic = toQuaternionTranslation(secondFromFirst);
    float quaternion[4];
    float squared = 0.0f;
    for (int i = 0; i < 4; ++i) {
        quaternion[i] = static_cast<float>(extrinsic.values[i]);
        squared += quaternion[i] * quaternion[i];
    }
    // Rounding the four values to float can move the length slightly off 1, so the quaternion is
    // normalised again in float.
    const float norm = std::sqrt(squared);
    for (int i = 0; i < 4; ++i)
        camera.rotation[i] = quaternion[i] / norm;
    for (int i = 0; i < 3; ++i)
        camera.translation[i] = static_cast<float>(extrinsic.translation()[i]);
    camera.intrinsics[0] = second.fx;
    camera.intrinsics[1] = second.fy;
    camera.intrinsics[2] = second.cx;
    camera.intrinsics[3] = second.cy;
    // This pointer can be null; prepareProblemData tests it before use.
    camera.keypoints = keypoints.secondImagePositions();
}

} // namespace

// Combines the parts with triangular-number pairing. For w0 = 1, w1 = 2, camera 0: d = 2 + 3·4/2 =
// 8, and the hash is 8·9/2 = 36. With camera -1 the sign-extended value wraps, giving d = 7 and 28
// - 1 = 27. Unsigned wrap-around is well defined, and a collision costs only lookup time.
size_t LocalBaStereoPointComponent::StereoKeyHash::operator()(const StereoKey& key) const
{
    const uint64_t w0 = key.frame.w0, w1 = key.frame.w1;
    const uint64_t c = static_cast<uint64_t>(static_cast<int64_t>(key.camera));
    const uint64_t d = w1 + (w0 + w1) * (w0 + w1 + 1) / 2 + c;
    return static_cast<size_t>(d * (d + 1) / 2 + c);
}

void LocalBaStereoPointComponent::reset()
{
    LocalBaPointComponent::reset();
    m_stereoTable.emptyForReuse();
}

// Lets the base gather the points, then rebuilds the table of second cameras from the frames that
// have a pose node. An observation whose frame and camera get no entry keeps its single-camera
// cost.
bool LocalBaStereoPointComponent::gatherFromWorld(const LocalBaComponentList& previous,
                                                  LocalBaRequest& request,
                                                  const SparseConfig& config, World& world)
{
    LocalBaPointComponent::gatherFromWorld(previous, request, config, world);
    m_stereoTable.emptyForReuse();
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return true;
    for (const auto& entry : poses->nodes()) {
        const std::shared_ptr<Frame> frame = entry.second.fromFrameTable
                                                 ? world.map.findFrameShared(entry.first)
                                                 : findFrameAnywhere(world, entry.first);
        if (!frame)
            continue; // no longer held: its observations stay single-camera
        // A frame without a camera list holds its one stereo pair itself, filed under
        // kFrameCamera; otherwise each camera is filed under its own index. Observations are
        // looked up by the same key, so the two must agree.
        if (frame->cameras.empty()) {
            // The test comes before operator[], which would otherwise create an entry for a frame
            // that has no keypoints.
            if (!frame->detectedKeypoints.keypoints.empty())
                fillStereoCamera(m_stereoTable[{entry.first, FeatureRef::kFrameCamera}],
                                 frame->secondaryFromPrimary, frame->secondaryIntrinsics,
                                 frame->detectedKeypoints);
            continue;
        }
        for (FrameImageData& image : frame->cameras)
            if (!image.detectedKeypoints.keypoints.empty())
                fillStereoCamera(m_stereoTable[{entry.first, image.cameraIndex}],
                                 image.secondaryFromPrimary, image.secondaryIntrinsics,
                                 image.detectedKeypoints);
    }
    return true;
}

void LocalBaStereoPointComponent::prepareProblemData(const SparseConfig& config,
                                                     const LocalBaComponentList& previous)
{
    // Must run first: it makes the residuals with their single-camera costs, which the loop below
    // replaces in place. Each continue in that loop leaves the base's cost and loss standing.
    LocalBaPointComponent::prepareProblemData(config, previous);
    const PointBaLossBlock* losses = lossBlock();
    if (!losses)
        return;

    const ExtractorSettings& extractor = config.primaryExtractor;
    // A negative level count is taken as 0; the tables are then empty and the level test below
    // turns every upgrade away.
    const int32_t levels = std::max(extractor.pyramidLevels, 0);
    std::vector<double> lossScale(static_cast<size_t>(levels));
    std::vector<double> threshold(lossScale.size());
    for (int32_t i = 0; i < levels; ++i) {
        const float weight = extractor.levelInformation(i);
        lossScale[size_t(i)] = static_cast<double>(weight);
        // The threshold grows as the level's information falls: an information of 0.25 gives a
        // loss scale of 0.25 and a threshold of twice the gate.
        threshold[size_t(i)] = config.chiSquareGate3c / std::sqrt(lossScale[size_t(i)]);
    }

    for (PointBaResidual& residual : residuals()) {
        const PointObservation& o = residual.observation;
        const auto stereo = m_stereoTable.find({o.frameId, o.cameraIndex});
        if (stereo == m_stereoTable.end() || !stereo->second.keypoints)
            continue;
        // The two arrays are index-aligned; a keypoint the second array does not cover has no
        // match.
        const KeypointPositions& second = *stereo->second.keypoints;
        if (o.keypointIndex < 0 || static_cast<size_t>(o.keypointIndex) >= second.size())
            continue;
        const KeypointPosition& matched = second[static_cast<size_t>(o.keypointIndex)];
        if (matched.level == kUnmatchedLevel)
            continue;
        // The point component made this residual, so its frame, camera and keypoint exist.
        const PointBaFrame& frame = frames().at(o.frameId);
        // An observation of the frame itself uses slot 0; otherwise the camera index is the
        // position in the list.
        const size_t cameraIndex =
            o.cameraIndex == FeatureRef::kFrameCamera ? 0 : static_cast<size_t>(o.cameraIndex);
        const PointBaCamera& first = frame.cameras.at(cameraIndex);
        const KeypointPosition& k = first.keypoints->at(static_cast<size_t>(o.keypointIndex));
        // The first keypoint's level indexes both tables, so with 8 levels only 0 to 7 pass. The
        // second keypoint's level serves only as the match marker.
        if (k.level < 0 || k.level >= levels)
            continue;

        // Quaternion first, then translation, the order in which fromExtrinsics receives them.
        const float extrinsic[7] = {stereo->second.rotation[0],    stereo->second.rotation[1],
                                    stereo->second.rotation[2],    stereo->second.rotation[3],
                                    stereo->second.translation[0], stereo->second.translation[1],
                                    stereo->second.translation[2]};
        const float* i1 = stereo->second.intrinsics;
        auto cost = std::make_unique<StereoPointCost>(
            Eigen::Vector2d(k.x, k.y), Eigen::Vector2d(matched.x, matched.y),
            PinholeFloats{first.intrinsics[0], first.intrinsics[1], first.intrinsics[2],
                          first.intrinsics[3]},
            PinholeFloats{i1[0], i1[1], i1[2], i1[3]}, Se3Pose<double>::fromExtrinsics(extrinsic),
            threshold[size_t(k.level)]);
        // The plain pointer has to be taken before the move, which leaves the local one null. It
        // stays valid only while residual.cost holds this object.
        residual.check = cost.get();
        residual.cost = std::move(cost);
        // The Huber loss belongs to the loss block and is shared between residuals, so the wrapper
        // must not delete it, and the block must outlive these residuals.
        residual.robustLoss = std::make_shared<ceres::ScaledLoss>(
            losses->huber[kStereoHuber].get(), lossScale[size_t(k.level)],
            ceres::DO_NOT_TAKE_OWNERSHIP);
        residual.extraWeight = 1;
    }
}

} // namespace slam
} // namespace bv
