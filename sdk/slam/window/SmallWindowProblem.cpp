// The factors of a small-window step: fixed map points seen by each frame, the IMU factors and
// random walks between consecutive frames, and the prior on the window's first frame.

#include "slam/window/SmallWindowRefiner.h"

#include "slam/geometry/CameraPair.h"
#include "slam/geometry/PoseConversions.h"
#include "slam/inertial/DenseStatePriors.h"
#include "slam/inertial/ImuPreintegrator.h"
#include "slam/records/Frame.h"
#include "slam/records/ImuPreintegration.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/WindowStartEstimates.h"
#include "slam/world/World.h"

#include "base/Log.h"
#include "base/geometry/PoseHelpers.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

namespace {

// Turns the window's frames into Ceres residuals. Each adder builds WindowFactor values, tags them
// with a kind and passes them to appendFactor, which registers them with the problem and keeps
// them in the step's ProblemOptimizationData. The residuals work on the frames' own state arrays,
// so a solve changes the frames in place. Point factors use the noise tables held in
// SmallWindowState, and their losses borrow from those tables, which must therefore stay untouched
// until the step is finished. A block can be held constant only once it is in the problem, so
// holding comes after adding.
constexpr double kInertialSampleLead = 0.05; // s before the first frame
constexpr double kIdentityTolerance = 1e-7;
// Both index ObservationNoiseTables::losses and, in the same order, the configuration's Huber
// thresholds; they have to stay below kTrivialLoss, the slot of the non-robust loss.
constexpr int kMonoHuber = 0;
constexpr int kStereoHuber = 1;
// Level of a second-image entry whose keypoint has no partner there; makePointFactor then treats
// the point as seen by one camera.
constexpr int32_t kUnmatchedLevel = -1;

// One camera image of a frame as the visual factors read it: a camera record, or the frame's
// own camera for a frame without records.
struct SmallWindowImage {
    // Borrowed from the Frame or one of its camera records, so it is valid only while that frame
    // lives. When null, makePointFactor rejects the observation.
    KeypointSet* keypoints = nullptr;
    KV::Intrinsics intrinsics;
    KV::Intrinsics secondIntrinsics;
    int32_t cameraKind = 0;
    Pose3d secondFromFirst;
    Pose3d extrinsic; // the camera in the frame's body; unset at frame level
};

// A camera record and a frame's own camera hold the same fields under the same names.
template <typename Camera>
SmallWindowImage imageOf(Camera& source)
{
    SmallWindowImage image;
    image.keypoints = &source.detectedKeypoints;
    image.intrinsics = source.primaryIntrinsics;
    image.secondIntrinsics = source.secondaryIntrinsics;
    image.cameraKind = source.cameraKind;
    image.secondFromFirst = source.secondaryFromPrimary;
    return image;
}

// The order of the camera records is kept, because an observation's cameraIndex picks its image by
// position. A frame without records still yields one image, at index 0.
std::vector<SmallWindowImage> imagesOf(Frame& frame)
{
    if (frame.cameras.empty())
        return {imageOf(frame)};
    std::vector<SmallWindowImage> out;
    for (FrameImageData& record : frame.cameras) {
        out.push_back(imageOf(record));
        out.back().extrinsic = record.bodyFromCamera;
    }
    return out;
}

// Compares m[0..8] as the rotation and m[9..11] as the translation, element by element. The
// rotations are orthonormalised in local copies first, so a slight loss of orthonormality does not
// count as a difference and the arguments stay unchanged.
bool poseNearlyEqual(const Pose3d& a, const Pose3d& b, double tolerance)
{
    double ra[9], rb[9];
    std::copy(a.m, a.m + 9, ra);
    std::copy(b.m, b.m + 9, rb);
    orthonormalizeRotation3dInPlace(ra);
    orthonormalizeRotation3dInPlace(rb);
    const float t = float(tolerance);
    for (int k = 0; k < 9; ++k)
        if (!floatNearlyEqual(float(ra[k]), float(rb[k]), t))
            return false;
    for (int k = 9; k < 12; ++k)
        if (!floatNearlyEqual(float(a.m[k]), float(b.m[k]), t))
            return false;
    return true;
}

// Works out once per image what all its point factors share. An unset or near-identity extrinsic
// returns early with no extrinsics recorded, and one-camera points then use the plain pose factor.
SmallWindowCamera makeCameraRecord(const SmallWindowImage& image)
{
    SmallWindowCamera c;
    if (image.cameraKind == 2 && !image.secondFromFirst.hasNaN()) {
        c.stereoPose = toQuaternionTranslation(image.secondFromFirst);
        // Values 0 to 3 are the quaternion and 4 to 6 the translation; the rectification test
        // wants them apart.
        const Eigen::Vector4d q(c.stereoPose.values[0], c.stereoPose.values[1],
                                c.stereoPose.values[2], c.stereoPose.values[3]);
        const Eigen::Vector3d t(c.stereoPose.values[4], c.stereoPose.values[5],
                                c.stereoPose.values[6]);
        c.rectifiedPair = isRectifiedCameraPair(q, t, image.intrinsics, image.secondIntrinsics);
    }
    if (image.extrinsic.hasNaN() ||
        poseNearlyEqual(image.extrinsic, Pose3d::identity(), kIdentityTolerance))
        return c;
    c.hasExtrinsics = true;
    // The image holds the camera in the body, while the factor is given the opposite direction,
    // body to camera, hence the inverse.
    c.extrinsicPose = toQuaternionTranslation(image.extrinsic.inversed());
    return c;
}

// The frame's point observations: a map keyframe's from the observation index, any other's
// from its frame record's point matches.
std::vector<Observation> pointObservationsOf(const FrameOptimizationData& f, const World& world)
{
    // Stays empty for a keyframe when there is no point graph; such a frame then depends on its
    // inertial factors and the prior alone.
    std::vector<Observation> out;
    if (f.isMapKeyframe) {
        if (world.observationIndex.pointGraph)
            world.observationIndex.pointGraph->observationsOfFrame(f.frameId, out);
    } else if (f.frameRecord) {
        out = f.frameRecord->matchesA;
    }
    return out;
}

// Builds one point factor; false when the observation cannot be used.
bool makePointFactor(SmallWindowState& state, const Observation& observation,
                     SmallWindowImage& image, const SmallWindowCamera& camera, bool robust,
                     FrameOptimizationData& frame, const Eigen::Vector3d& point,
                     WindowFactor& out)
{
    if (!image.keypoints)
        return false;
    const std::shared_ptr<const KeypointPositions> first = image.keypoints->keypointPositions();
    const int32_t k = observation.keypointIndex;
    // An index outside this image's keypoints, negative ones included, drops the observation
    // before anything is read through it.
    if (!first || k < 0 || size_t(k) >= first->size())
        return false;
    const KeypointPosition& kp = (*first)[size_t(k)];
    const ObservationNoiseTables& noise = state.noiseTables;
    // The noise tables have equal length, one entry per pyramid level, so this one test also
    // covers the two threshold tables read below.
    if (kp.level < 0 || size_t(kp.level) >= noise.levelWeight.size())
        return false;
    const size_t level = size_t(kp.level);
    const Eigen::Vector2d uv(kp.x, kp.y);

    // The point becomes stereo only if the second image has a matched position under the same
    // index k. A missing list, a shorter one or an unmatched level leaves it a one-camera factor
    // instead of dropping it.
    bool stereo = false;
    Eigen::Vector2d second(0.0, 0.0);
    if (!image.keypoints->secondaryKeypoints.empty()) {
        const std::shared_ptr<const KeypointPositions> positions =
            image.keypoints->secondImagePositions();
        if (positions && size_t(k) < positions->size() &&
            (*positions)[size_t(k)].level != kUnmatchedLevel) {
            stereo = true;
            second = Eigen::Vector2d((*positions)[size_t(k)].x, (*positions)[size_t(k)].y);
        }
    }
    const FrameId& id = frame.frameId;
    // The rectified form needs only the first camera's intrinsics, the general two-camera form
    // takes both sets. Both use the stereo threshold of the keypoint's level.
    if (stereo && camera.rectifiedPair) {
        out = WindowFactor::rectifiedStereoPose(id, point, uv, second, image.intrinsics,
                                                camera.stereoPose, noise.stereoThreshold[level],
                                                frame.pose);
        out.kind = kSmallWindowRectifiedPoint;
    } else if (stereo) {
        out = WindowFactor::stereoPose(id, point, uv, second, image.intrinsics,
                                       image.secondIntrinsics, camera.stereoPose,
                                       noise.stereoThreshold[level], frame.pose);
        out.kind = kSmallWindowTwoCameraPoint;
    } else {
        const PinholeParameters p = pinholeFromIntrinsics(image.intrinsics);
        out = camera.hasExtrinsics
                  ? WindowFactor::monoPoseExtrinsic(id, point, uv, p.fx, p.fy, p.cx, p.cy,
                                                    camera.extrinsicPose,
                                                    noise.monoThreshold[level], frame.pose)
                  : WindowFactor::monoPose(id, point, uv, p.fx, p.fy, p.cx, p.cy,
                                           noise.monoThreshold[level], frame.pose);
        out.kind = kSmallWindowMonoPoint;
    }
    // Without robust the choice is the trivial loss for stereo and one-camera points alike. The
    // pointer stays owned by state.noiseTables, which is why the scaled loss below must not take
    // ownership.
    ceres::LossFunction* base =
        noise.losses[robust ? (stereo ? kStereoHuber : kMonoHuber)
                            : ObservationNoiseTables::kTrivialLoss]
            .get();
    // The level's information multiplies the loss, so coarse keypoints count less: with a weight
    // of 0.25 and the trivial loss, a squared residual of 8 becomes 2.
    out.lossFunction = std::make_shared<ceres::ScaledLoss>(base, noise.levelWeight[level],
                                                           ceres::DO_NOT_TAKE_OWNERSHIP);
    return true;
}

// Registers first and stores second, since the move empties the local factor. The stored factor
// keeps its shared loss function alive while the problem uses it, and the marginalisation steps
// later copy factors from this list.
void appendFactor(ProblemOptimizationData& data, ceres::Problem& problem, WindowFactor factor)
{
    factor.addToProblem(problem);
    data.factors.push_back(std::move(factor));
}

// Ceres aborts when told to hold a block it does not know, so a block that no factor has brought
// in is passed over.
void holdIfPresent(ceres::Problem& problem, double* block)
{
    if (problem.HasParameterBlock(block))
        problem.SetParameterBlockConstant(block);
}

// Reads the blocks as they are at the call. addInertialFactors calls it before the solve, so the
// increments are integrated with the step's starting biases.
ImuBiases biasesOf(const FrameOptimizationData& f)
{
    ImuBiases b;
    for (size_t k = 0; k < 3; ++k) {
        b.gyroBias[k] = f.gyroBias[k];
        b.accelBias[k] = f.accelBias[k];
        b.gravity[k] = f.gravity[k];
    }
    return b;
}

Eigen::Vector3d sameSigmaOnEachAxis(double sigma) { return Eigen::Vector3d::Constant(sigma); }

} // namespace

void ObservationNoiseTables::rebuild(const SparseConfig& config)
{
    const ExtractorSettings& extractor = config.primaryExtractor;
    // A negative level count counts as 0; the tables are then empty and makePointFactor rejects
    // each observation.
    const int32_t levels = std::max(extractor.pyramidLevels, 0);
    levelWeight.clear();
    levelSigma.clear();
    monoThreshold.clear();
    stereoThreshold.clear();
    for (int32_t l = 0; l < levels; ++l) {
        const double w = double(extractor.levelInformation(l));
        const double sigma = 1.0 / std::sqrt(w);
        levelWeight.push_back(w);
        levelSigma.push_back(sigma);
        monoThreshold.push_back(sigma * config.chiSquareGate2c);
        stereoThreshold.push_back(sigma * config.chiSquareGate3c);
    }
    for (int i = 0; i < kTrivialLoss; ++i)
        losses[size_t(i)] = std::make_unique<ceres::HuberLoss>(
            config.smallWindowHuberThresholds[size_t(i)]);
    losses[kTrivialLoss] = std::make_unique<ceres::TrivialLoss>();
}

// Adds one factor for each observation that has an image, a world position and a usable keypoint;
// the others are skipped without ending the step. The point goes in as a plain value, so these
// factors move only the frame's pose.
void addVisualFactors(SmallWindowState& state, const SparseConfig& config, World& world,
                      ProblemOptimizationData& data, ceres::Problem& problem, bool robust)
{
    // Has to run before the step's first point factor, because the factors point at the losses
    // made here.
    state.noiseTables.rebuild(config);
    if (state.graph)
        state.graph->addNode("MapPoints (Fixed)", "shape=egg");
    for (size_t i = 0; i < data.frames.size(); ++i) {
        FrameOptimizationData& f = *data.frames[i];
        if (state.graph)
            state.graph->addEdge("MapPoints (Fixed)", graphNodeName(f.frameId),
                                 "dir=none, style=dotted, penwidth=0.5");
        // A first frame taken from a keyframe enters through its covariance prior in
        // addFirstFramePrior, so its points are not added on top.
        if ((i == 0 && state.firstFrameFromLocalBa) || !f.frame)
            continue;
        std::vector<SmallWindowImage> images = imagesOf(*f.frame);
        // Refilled for each frame and kept parallel to images, so that one camera index serves
        // both lists.
        state.cameras.clear();
        for (const SmallWindowImage& image : images)
            state.cameras.push_back(makeCameraRecord(image));
        int32_t built = 0;
        for (const Observation& observation : pointObservationsOf(f, world)) {
            // A camera index past the frame's camera records names no image: passed over.
            const int32_t camera =
                observation.cameraIndex == FeatureRef::kFrameCamera ? 0 : observation.cameraIndex;
            if (camera < 0 || size_t(camera) >= images.size())
                continue;
            Vector3 position;
            if (!world.pointFeatureWorldPosition(observation.feature, position))
                continue;
            WindowFactor factor;
            if (!makePointFactor(state, observation, images[size_t(camera)],
                                 state.cameras[size_t(camera)], robust, f,
                                 Eigen::Vector3d(position[0], position[1], position[2]), factor))
                continue;
            appendFactor(data, problem, std::move(factor));
            ++built;
        }
        if (state.graph)
            state.graph->addNode(graphNodeName(f.frameId),
                                 formatString("xlabel=\"[NumPC=%d]\"", built));
    }
}

// Works on consecutive pairs (a, b): 4 frames give 3 pairs. The norm priors are put on a only, so
// the newest frame has none of its own and is tied to the others through the walks.
void addInertialFactors(SmallWindowState& state, const SparseConfig& config, World& world,
                        ProblemOptimizationData& data, ceres::Problem& problem)
{
    if (data.frames.size() < 2)
        return;
    // A session without a chain yet has only the pending samples.
    static const ImuIntervalChain noChain;
    const auto found = world.imuChains.find(world.sessionId);
    const ImuIntervalChain& chain =
        found != world.imuChains.end() && found->second ? *found->second : noChain;
    IMUData extra;
    extra.gyroscope = world.imuSamples;
    extra.accelerometer = world.imuSamplesAux;
    IMUData samples;
    // One collection serves all pairs. With the first frame at 12.00 s it starts from 11.95 s, and
    // the pending samples are passed along with the chain's.
    chain.collectSamplesAfter(data.frames.front()->timestamp - kInertialSampleLead, &extra,
                               samples);
    const double scale = world.inertialState.noise1IntervalConstant
                             ? config.inertialFactorScaleOn()
                             : config.inertialFactorScaleOff();
    const bool holdBiases = world.inertialState.biasPriorMode != 0;

    for (size_t i = 0; i + 1 < data.frames.size(); ++i) {
        FrameOptimizationData& a = *data.frames[i];
        FrameOptimizationData& b = *data.frames[i + 1];
        const double dt = b.timestamp - a.timestamp;
        const std::string from = graphNodeName(a.frameId), to = graphNodeName(b.frameId);
        // A new record for each pair: the factor is given this shared pointer, so reusing one
        // record would overwrite the increments of the pair before.
        auto record = std::make_shared<ImuPreintegration>();
        const bool integrated = preintegrateImu(a.timestamp, b.timestamp, samples,
                                                world.inertialState, biasesOf(a), true,
                                                *record) == kPreintegrationSuccess;
        // Drawn whether or not the integration succeeded. The interval is cut to whole
        // milliseconds, so 0.0339 s shows as 33ms.
        if (state.graph)
            state.graph->addEdge(from, to,
                                 formatString("label=\"ΔIMU dT=%dms\"", int(dt * 1000.0)));
        // A pair whose samples do not cover it gets no inertial factor: one over the record's
        // unset increments would fail every solve.
        if (integrated) {
            WindowFactor factor = WindowFactor::imuPreintegration(
                record, world.inertialState.imuFromColor, scale, a.frameId, b.frameId, a.pose,
                a.velocity, b.pose, b.velocity, a.gyroBias, a.accelBias, a.gravity, true);
            factor.kind = kSmallWindowInertial;
            appendFactor(data, problem, std::move(factor));
        }
        const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
        // When gravity is not estimated, a's gravity is in the problem only if the inertial factor
        // above was added, hence the checked hold.
        if (!config.smallWindowGravity) {
            holdIfPresent(problem, a.gravity);
        } else {
            // The allowed change grows with the interval only up to kGravityDriftSpanCap, so a
            // longer gap does not loosen the tie any further.
            WindowFactor walk = WindowFactor::deltaPrior(
                zero,
                sameSigmaOnEachAxis(kGravityDriftPerMinute / kSecondsPerMinute *
                            std::min(dt, kGravityDriftSpanCap)),
                a.frameId, b.frameId, a.gravity, b.gravity);
            walk.kind = kSmallWindowGravityWalk;
            appendFactor(data, problem, std::move(walk));
        }
        // The expected change is zero and its deviation grows with the interval: a drift of 0.6
        // per minute over 0.1 s gives 0.6 / 60 · 0.1 = 0.001. The bias walks are added even for a
        // pair without an inertial factor, which keeps the biases linked across the gap.
        WindowFactor gyro = WindowFactor::deltaPrior(
            zero, sameSigmaOnEachAxis(config.gyroBiasDriftPerMinute() / kSecondsPerMinute * dt),
            a.frameId, b.frameId, a.gyroBias, b.gyroBias);
        gyro.kind = kSmallWindowGyroWalk;
        appendFactor(data, problem, std::move(gyro));
        WindowFactor accel = WindowFactor::deltaPrior(
            zero, sameSigmaOnEachAxis(config.accelBiasDriftPerMinute() / kSecondsPerMinute * dt),
            a.frameId, b.frameId, a.accelBias, b.accelBias);
        accel.kind = kSmallWindowAccelWalk;
        appendFactor(data, problem, std::move(accel));
        // A target norm of 0 pulls the bias towards zero without preferring an axis.
        WindowFactor accelNorm =
            WindowFactor::normPrior(0.0, config.accelBiasNormSigma(), a.frameId, a.accelBias);
        accelNorm.kind = kSmallWindowAccelNorm;
        appendFactor(data, problem, std::move(accelNorm));
        if (state.graph) {
            // All frames share this node, so the flag adds it once per graph; refine() clears it
            // whenever it starts a new graph.
            if (!state.accelNormNodeShown) {
                state.graph->addNode("SmallAccelNorm", "shape=square");
                state.accelNormNodeShown = true;
            }
            state.graph->addEdge(from, "SmallAccelNorm", "label=smallΔ, style=dotted, penwidth=0.5");
        }
        if (config.smallWindowGravity) {
            // Ties down the length of the gravity vector and leaves its direction to the other
            // factors.
            WindowFactor gravityNorm =
                WindowFactor::normPrior(kStandardGravity, kGravityMagnitudeSigma, a.frameId, a.gravity);
            gravityNorm.kind = kSmallWindowGravityNorm;
            appendFactor(data, problem, std::move(gravityNorm));
            if (state.graph) {
                if (!state.gravityNormNodeShown) {
                    state.graph->addNode("GravityNorm9.81", "shape=square");
                    state.gravityNormNodeShown = true;
                }
                state.graph->addEdge(from, "GravityNorm9.81", "style=dotted, penwidth=0.5");
            }
        }
        // Has to follow the walks, which bring the bias blocks into the problem. An inner frame is
        // held twice, as b and then as a, with no further effect.
        if (holdBiases)
            for (double* block : {a.gyroBias, a.accelBias, b.gyroBias, b.accelBias})
                holdIfPresent(problem, block);
    }
}

// Adds at most one prior. A stored matrix of the wrong size means none is added, as after a failed
// marginalisation, which leaves the marginal 0 × 0.
void addFirstFramePrior(SmallWindowState& state, ProblemOptimizationData& data,
                        ceres::Problem& problem)
{
    if (data.frames.empty())
        return;
    FrameOptimizationData& first = *data.frames.front();
    // The mean is a copy of the values before the solve, while the blocks below point at the
    // arrays the solver changes. For a marginal prior these are the values it was linearised at,
    // since the window keeps the same frame object from step to step.
    const std::vector<MarginalStateMean> values{first.snapshot()};
    const std::vector<InertialStateBlocks> blocks{first.blocks()};
    WindowFactor prior;
    const char* node = nullptr;
    if (state.firstFrameFromLocalBa) {
        // Without a local-BA covariance the restart keyframe's own block covariances weigh it.
        const InertialJointCovariance& c =
            state.firstFrameCovariance.empty() ? state.windowCovariance : state.firstFrameCovariance;
        // The expected size comes from the flags stored with the matrix, so a matrix that does not
        // match its own flags is refused.
        const int rows = denseStateRows(c.covariance.includePose, c.covariance.includeGravity);
        if (c.covariance.matrix.rows() != rows || c.covariance.matrix.cols() != rows)
            return;
        prior = WindowFactor::dynamicPriorA(values, c.covariance, blocks);
        node = "FirstFrameCovFromLBA";
    } else {
        if (state.marginalSqrtInformation.rows() != kSmallWindowStateSize ||
            state.marginalResidual.rows() != kSmallWindowStateSize)
            return;
        // The pair stored by marginalizeOldestFrame: S is the symmetric root of the collapsed
        // information and the residual is S⁻¹b, so S times the residual gives back the gradient b.
        prior = WindowFactor::dynamicPriorB(values, state.marginalSqrtInformation,
                                            state.marginalResidual, blocks);
        node = "MargAmBmCost";
    }
    // computeNewestFrameInformation recognises the prior by this kind when it decides whether to
    // leave it out, so it is set before the factor is stored.
    prior.kind = kSmallWindowFirstFramePrior;
    appendFactor(data, problem, std::move(prior));
    if (state.graph) {
        state.graph->addNode(node, "shape=square");
        state.graph->addEdge(node, graphNodeName(first.frameId), "style=dashed");
    }
}

} // namespace slam
} // namespace bv
