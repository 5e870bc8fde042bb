/*
 * Turns the optimiser's cameras and its point and line observations into records that carry the
 * pixels, weights, gates and camera contexts the residual evaluation reads. The build rejects a
 * bad pyramid size, empties both sets, fills the level tables and camera contexts, then makes the
 * point records and last the line records. Contexts come before records because a record stores a
 * raw pointer to its camera's context. Line records point into the point set's contexts as well,
 * so a line set is valid only while the point set it was built with lives and keeps them.
 */
#include "slam/inertial/PoseResidualSets.h"

#include "slam/inertial/PoseOptimizer.h"

#include "base/geometry/Rotations.h"
#include "slam/geometry/CameraPair.h"
#include "slam/records/FrameParts.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

namespace {

// The scalar part goes last. Eigen's four-number quaternion constructor takes w first, so the
// solver reorders these values before building one.
Eigen::Vector4d quaternionOfRotation(const Pose3d& pose)
{
    const BVVector4<double> q = quaternionFromRotationMatrix3d(pose.rotation());
    return {q.x, q.y, q.z, q.w};
}

Eigen::Vector3d applyPose(const Pose3d& pose, const Eigen::Vector3d& p)
{
    const BVVector3<double> v = pose * BVVector3<double>{p.x(), p.y(), p.z()};
    return {v.x, v.y, v.z};
}

// The per-level tables: information weight and squared reprojection inlier gates.
struct LevelTables {
    int32_t count = 0;
    std::array<double, kMaxPyramidLevels> weight{};
    std::array<double, kMaxPyramidLevels> monoGate2{};
    std::array<double, kMaxPyramidLevels> stereoGate2{};

    // The level of a keypoint as a table index; out of range outside the configured pyramid.
    size_t index(int32_t level) const
    {
        // Tested while still signed, as a negative level would turn into a huge index in the cast.
        // With 8 levels, 0 to 7 pass and 8 throws, although the arrays have 16 entries: those past
        // the count hold zeros, not gates.
        if (level < 0 || level >= count)
            throw std::out_of_range("pose optimiser: keypoint level " + std::to_string(level) +
                                    " outside the " + std::to_string(count) +
                                    "-level pyramid");
        return static_cast<size_t>(level);
    }
};

// Fields that do not apply keep their defaults: the second rotation stays NaN without a stereo
// pair, and the relative rotation stays NaN for the reference camera.
PoseCameraContext makeContext(int32_t index, const PoseOptimizerCamera& camera,
                              int32_t referenceIndex, const PoseOptimizerCamera& reference)
{
    PoseCameraContext context;
    if (camera.kind == PoseOptimizerCamera::kStereoPair) {
        context.secondRotation = quaternionOfRotation(camera.secondPose);
        const Pose3d& s = camera.secondPose;
        // This choice fixes the size of the stereo residual: three rows for a rectified pair, four
        // when the second camera needs a projection of its own. Elements 9 to 11 of the pose are
        // its translation.
        context.sameCamera = isRectifiedCameraPair(context.secondRotation,
                                                   Eigen::Vector3d(s.m[9], s.m[10], s.m[11]),
                                                   camera.primary, camera.second);
    }
    context.fx1 = camera.primary.fx;
    context.fy1 = camera.primary.fy;
    context.fx2 = camera.second.fx;
    context.fy2 = camera.second.fy;
    context.secondPose = camera.secondPose;
    context.depthModel = {camera.depthModel[0], camera.depthModel[1], camera.depthModel[2]};
    context.cameraIndex = index;
    context.notReference = index != referenceIndex;
    if (context.notReference) {
        // Read right to left: out of the reference camera through its extrinsic, then into this
        // camera through the inverse of its own.
        context.relativePose = camera.extrinsic.inversed() * reference.extrinsic;
        context.relativeRotation = quaternionOfRotation(context.relativePose);
        // Stores the transpose, with row and column swapped on reading. The Jacobian code
        // transposes it again wherever it needs the rotation itself.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                context.relativeRotationT(r, c) = context.relativePose.r(c, r);
    }
    return context;
}

} // namespace

// Line records built with this set point into the contexts dropped here, so the matching line set
// has to be emptied or rebuilt along with it.
void PointResidualSet::emptyForReuse()
{
    inlierCount = 0;
    monoHuber2 = kNaN;
    stereoHuber2 = kNaN;
    depthHuber2 = kNaN;
    contexts.emptyForReuse();
    points.clear();
    patches.clear();
    patchWeight = kNaN;
    patchImage = nullptr;
    patchCamera = KV::Intrinsics();
    checkJacobians = false;
}

void LineResidualSet::emptyForReuse()
{
    inlierCount = 0;
    lineHuber2 = std::numeric_limits<double>::quiet_NaN();
    lines.clear();
    checkJacobians = false;
}

// Returns false before touching either set. A keypoint level outside the pyramid throws instead,
// at a moment when the sets are already partly filled.
bool FramePoseOptimizer::buildResidualSets(PointResidualSet& pointSet,
                                           LineResidualSet& lineSet) const
{
    const SparseConfig& active = settings();
    const ExtractorSettings& pyramid = active.primaryExtractor;
    // The upper bound keeps the table loop below inside its fixed arrays.
    if (pyramid.pyramidLevels < 1 || pyramid.pyramidLevels > kMaxPyramidLevels)
        return false;
    // A set filled before (a reused optimiser's) starts again from a new one's state.
    pointSet.emptyForReuse();
    lineSet.emptyForReuse();
    LevelTables levels;
    levels.count = pyramid.pyramidLevels;
    for (int32_t l = 0; l < levels.count; ++l) {
        const double weight = pyramid.levelInformation(l);
        // Dividing by the root of the weight widens the gate on levels with less information,
        // since the stored errors are unweighted. A threshold of 3 with weight 0.25 gives 3 / 0.5
        // = 6 pixels, so a squared gate of 36.
        const double mono = active.poseMonoInlierThreshold / std::sqrt(weight);
        const double stereo = active.poseStereoInlierThreshold / std::sqrt(weight);
        levels.weight[l] = weight;
        levels.monoGate2[l] = mono * mono;
        levels.stereoGate2[l] = stereo * stereo;
    }

    pointSet.monoHuber2 = active.poseMonoHuberThreshold() * active.poseMonoHuberThreshold();
    pointSet.stereoHuber2 = active.poseStereoHuberThreshold() * active.poseStereoHuberThreshold();
    pointSet.depthHuber2 = active.poseDepthHuberThreshold() * active.poseDepthHuberThreshold();

    const PoseOptimizerCamera& reference = cameras.at(referenceCamera);
    for (const auto& [index, camera] : cameras)
        pointSet.contexts[index] = makeContext(index, camera, referenceCamera, reference);

    // Needed just for the initial gate below, which has to map world points into the camera.
    const Pose3d cameraFromWorld = initialPose.inversed();
    pointSet.points.clear();
    pointSet.points.reserve(pointObservations.size());
    for (size_t i = 0; i < pointObservations.size(); ++i) {
        const OptimizerPointObservation& observation = pointObservations[i];
        const PoseOptimizerCamera& camera = cameras.at(observation.cameraIndex);
        const PoseCameraContext& context = pointSet.contexts.at(observation.cameraIndex);
        const size_t level = levels.index(observation.keypoint.octave);

        PointResidual record;
        record.worldPoint = points.at(i);
        record.pixel = {double(observation.keypoint.x) - double(camera.primary.cx),
                        double(observation.keypoint.y) - double(camera.primary.cy)};
        record.levelWeight = levels.weight[level];
        record.context = &context;
        // An empty list means no map points were given; a null entry leaves the source at its
        // default.
        if (!mapPoints.empty() && mapPoints.at(i))
            record.source = mapPoints[i]->ref;

        // A present right-image keypoint has a positive size; an absent one is NaN throughout.
        if (camera.kind == PoseOptimizerCamera::kStereoPair &&
            observation.rightKeypoint.size > 0.0f) {
            record.rightPixel = {double(observation.rightKeypoint.x) - double(camera.second.cx),
                                 double(observation.rightKeypoint.y) - double(camera.second.cy)};
            record.reprojectionThreshold2 = levels.stereoGate2[level];
        } else {
            // Also taken by a stereo camera without a right keypoint. Its right pixel stays NaN,
            // which makes the solver choose the two-row mono term, so gate and error match.
            record.reprojectionThreshold2 = levels.monoGate2[level];
        }

        if (active.poseUseDepth() && camera.kind == PoseOptimizerCamera::kDepthCamera &&
            !std::isnan(observation.depth)) {
            const auto& model = camera.depthModel;
            // The solver puts the predicted z through the same a/(z + b) + c and subtracts this
            // value. With a = 1, b = c = 0, a measured 2 becomes 0.5, a predicted 2.5 becomes 0.4,
            // and the residual is -0.1.
            record.depth = model[0] / (observation.depth + model[1]) + model[2];
            record.depthWeight = active.poseDepthWeight;
            record.depthThreshold2 = kDepthInlierThreshold2;
        }

        if (reprojectionGate) {
            // The distance of the projection at the initial pose; the depth sign is not tested,
            // and a NaN distance keeps the observation.
            Eigen::Vector3d x = applyPose(cameraFromWorld, record.worldPoint);
            if (context.notReference)
                x = applyPose(context.relativePose, x);
            const double du = context.fx1 * x.x() / x.z() - record.pixel.x();
            const double dv = context.fy1 * x.y() / x.z() - record.pixel.y();
            // Offsets of 60 and 50 pixels give 6100, above 5625, and clear the flag; 60 and 40
            // give 5200 and pass.
            if (du * du + dv * dv > kInitialReprojectionGate2)
                record.inlier = false;
        }
        // A gated record is still stored, because dropping it would shift later records away from
        // their observations.
        pointSet.points.push_back(record);
    }

    lineSet.lineHuber2 = pointSet.monoHuber2;
    lineSet.lines.clear();
    lineSet.lines.reserve(lineObservations.size());
    const double sigma2 = active.poseLineInlierSigma * active.poseLineInlierSigma;
    for (size_t j = 0; j < lineObservations.size(); ++j) {
        const OptimizerLineObservation& observation = lineObservations[j];
        const PoseOptimizerCamera& camera = cameras.at(observation.cameraIndex);
        const PoseOptimizerLine& line = lines.at(j);
        LineResidual record;
        // An unusable line is kept and flagged for the same index alignment; the solver skips it.
        record.usable = observation.usable;
        record.weight = active.poseLineWeight();
        record.sigma2 = sigma2;
        record.endpoint1 = line.first;
        record.endpoint2 = line.second;
        record.observed1 = {double(observation.x1) - double(camera.primary.cx),
                            double(observation.y1) - double(camera.primary.cy)};
        record.observed2 = {double(observation.x2) - double(camera.primary.cx),
                            double(observation.y2) - double(camera.primary.cy)};
        record.context = &pointSet.contexts.at(observation.cameraIndex);
        lineSet.lines.push_back(record);
    }
    // Set after the build because emptying the sets turned both flags off.
    pointSet.checkJacobians = checkJacobians;
    lineSet.checkJacobians = checkJacobians;
    return true;
}

} // namespace slam
} // namespace bv
