#include "slam/world/LiveFrameAssembly.h"

#include "slam/matching/StereoKeypointMatching.h"
#include "slam/records/Frame.h"
#include "slam/records/FrameLease.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/KeypointDepthSampling.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameFeatureHelpers.h"
#include "slam/world/FramePoseFromHistory.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/LiveLineExtraction.h"
#include "slam/world/ModelDepthFill.h"
#include "slam/world/StereoKeypointDepths.h"
#include "slam/world/World.h"

#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchTime.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"

#include <KV/MultiCameraColorFrame.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace bv {
namespace slam {

const char* const kAngularSpeedStatistic = "liveAngularSpeed";
const char* const kStereoPartnerCountStatistic = "liveStereoPartners";
const char* const kStereoDepthCountStatistic = "liveStereoDepths";
const char* const kStereoMeasureStatistic = "liveStereoMatchingTime";

namespace live_frame_assembly {

constexpr double kDegreesPerRadian = 57.29577951308232;

// Camera set-ups.
constexpr int32_t kSetupColorFrame = 0;
constexpr int32_t kSetupSingleImage = 1;
constexpr int32_t kSetupStereoPair = 2;
constexpr int32_t kSetupAllCameras = 3;
// Camera kinds of a frame.
constexpr int32_t kColorAndDepthKind = 1;
constexpr int32_t kStereoPairKind = 2;
// Tracking states.
constexpr int32_t kTracking = 2;
constexpr int32_t kLost = 3;
// Feature kinds the World tracks: points alone or points and lines.
constexpr int32_t kPointsOnly = 1;
constexpr int32_t kPointsAndLines = 3;

std::shared_ptr<CameraImage> imageOf(const std::shared_ptr<ColorFrameData>& payload,
                                     const char* what)
{
    if (!payload)
        throw std::invalid_argument(std::string("assembleLiveFrame: ") + what + " is missing");
    return payload->sharedImage();
}

std::shared_ptr<CameraImage> cameraImageOf(const FrameInput& input, int32_t camera)
{
    if (!input.multiCameraColorFrame)
        throw std::invalid_argument("assembleLiveFrame: the multi-camera frame is missing");
    return imageOf(input.multiCameraColorFrame->cameraAt(camera), "a camera payload");
}

// Set-up 0: the colour frame as the frame's own camera, with the depth frame's metadata.
void setUpFromColorFrame(const FrameInput& input, const FrameId& id, Frame& frame)
{
    frame.reset();
    frame.cameraKind = kColorAndDepthKind;
    frame.id = id;
    if (input.colorFrame) {
        frame.primaryImage = input.colorFrame->sharedImage();
        frame.primarySourceImage = frame.primaryImage;
        frame.auxHandle = input.colorFrame; // the source payload stays with the frame
        frame.primaryMetadata = input.colorFrame->metadata;
        frame.primaryMetadata.setSpareSettings(0.0f);
        frame.primaryIntrinsics = frame.primaryMetadata.intrinsics;
    }
    if (input.primaryFrame)
        frame.depthMetadata = input.primaryFrame->metadata;
}

void setUpCameras(const FrameInput& input, const FrameId& id, const SparseConfig& config,
                  Frame& frame)
{
    switch (config.cameraSetup()) {
    case kSetupColorFrame:
        setUpFromColorFrame(input, id, frame);
        break;
    case kSetupSingleImage:
        frame.setFromImage(id, input.colorFrame ? imageOf(input.colorFrame, "the colour frame")
                                                : cameraImageOf(input, config.multiCameraIndex()));
        break;
    case kSetupStereoPair: {
        if (!input.multiCameraColorFrame)
            throw std::invalid_argument("assembleLiveFrame: the multi-camera frame is missing");
        const auto current = imageOf(input.multiCameraColorFrame->currentCameraImage(),
                                     "the current camera payload");
        frame.setFromStereoImages(id, current, cameraImageOf(input, 1));
        break;
    }
    case kSetupAllCameras:
        if (!input.multiCameraColorFrame)
            throw std::invalid_argument("assembleLiveFrame: the multi-camera frame is missing");
        frame.setFromMultiCameraFrame(
            id, KV::MultiCameraColorFrame(new KV::MultiCameraColorFrame::That(
                    input.multiCameraColorFrame)));
        break;
    default: // no images
        frame.reset();
        frame.id = id;
        break;
    }
}

// The biases: the filter's for a tracked frame when asked, else those of the session chain's
// first frame once there is a previous frame.
void assignBiases(const SparseConfig& config, World& world, const ImuIntervalChain* chain,
                  Frame& frame)
{
    if (config.biasesFromFilterState && frame.trackingStatus == kTracking) {
        double time = 0.0;
        ImuBiases biases;
        {
            std::lock_guard<std::mutex> lock(world.externalBiasesMutex);
            time = world.externalBiasesTime;
            biases = world.externalBiases;
        }
        if (!std::isnan(time))
            frame.imuBiases = biases;
        return;
    }
    const bool hasPrevious = world.previousFrameSlot && world.previousFrameSlot->frame;
    if (!hasPrevious || !chain || !chain->firstFrameId().isValid())
        return;
    const FrameId first = chain->firstFrameId();
    // Biases kept per frame need the frame in the map; a session without an entry has none.
    if (world.sessionStates.count(first.w0) == 0 ||
        (world.biasesPerFrame(first.w0) && !world.map.findFrameShared(first)))
        return;
    frame.imuBiases = world.imuBiasesOf(first);
}

// The live session's biases when the session has an entry (they may be the live frame's own).
ImuBiases liveBiasesOf(World& world)
{
    if (world.sessionStates.count(world.sessionId) == 0)
        return ImuBiases();
    return world.liveImuBiases();
}

void assignAngularVelocity(const SparseConfig& config, World& world, const ImuIntervalChain* chain,
                           const ImuBiases& biases, Frame& frame)
{
    Vector3 rate = {0.0, 0.0, 0.0};
    Vector3 measured;
    if (chain && !world.inertialState.imuFromColor.hasNaN() &&
        angularVelocityAt(*chain, frameTimestamp(frame), &world.imuSamples,
                          world.inertialState.imuFromColor.rotation(), biases.gyroBias, measured))
        rate = measured;
    frame.angularVelocity = rate;
    if (config.hasFlag(kAngularSpeedStatistic))
        world.metrics.doubleSeries(kAngularSpeedStatistic)
            .push_back(std::sqrt(rate[0] * rate[0] + rate[1] * rate[1] + rate[2] * rate[2]) *
                       kDegreesPerRadian);
}

Vector3 rotateAndNormalise(const BVMatrix3<double>& r, const Vector3& g)
{
    Vector3 out;
    for (int i = 0; i < 3; ++i)
        out[size_t(i)] = r(i, 0) * g[0] + r(i, 1) * g[1] + r(i, 2) * g[2];
    const double length = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
    for (double& v : out)
        v /= length;
    return out;
}

Vector3 widened(const std::array<float, 3>& g)
{
    return {double(g[0]), double(g[1]), double(g[2])};
}

// A lost frame's gravity: the session chain's first map frame turned on by the gyroscope up to
// this frame; the input's gravity when that fails.
Vector3 gravityOfLostFrame(const FrameInput& input, World& world, const ImuIntervalChain* chain,
                           const Vector3& estimate, const Frame& frame)
{
    const std::shared_ptr<Frame> start =
        chain ? world.map.findFrameShared(chain->firstFrameId()) : nullptr;
    if (!start)
        return widened(input.gravity);
    double startTime = frameTimestamp(*start);
    const bool fromWindow =
        startTime == world.windowScaleA && world.windowScaleA < world.windowScaleB;
    if (fromWindow)
        startTime = world.windowScaleB;
    double q[4] = {0.0, 0.0, 0.0, 1.0};
    if (!world.integrateGyroRotation(startTime, frameTimestamp(frame), q, false))
        return widened(input.gravity);
    const Eigen::Quaterniond turn(q[3], q[0], q[1], q[2]);
    Eigen::Quaterniond startRotation(Eigen::Matrix3d(
        Eigen::Map<const Eigen::Matrix<double, 3, 3>>(start->pose.m)));
    if (fromWindow) {
        const std::array<double, 4>& d = world.windowDrift;
        startRotation = Eigen::Quaterniond(d[3], d[0], d[1], d[2]).normalized() * startRotation;
    }
    // World from body at this frame; gravity (world) into the body is its transpose.
    const Eigen::Matrix3d worldFromBody = (startRotation * turn).normalized().toRotationMatrix();
    const Eigen::Matrix3d bodyFromWorld = worldFromBody.transpose();
    BVMatrix3<double> r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r(i, j) = bodyFromWorld(i, j);
    return rotateAndNormalise(r, estimate);
}

// Gravity through the pose predictor's rotation; the prediction only orients gravity, so the
// frame's pose, velocity and pose source are unset again.
Vector3 gravityByPrediction(const SparseConfig& config, World& world, const Vector3& estimate,
                            Frame& frame)
{
    world.posePredictor(config, &world, false);
    const Vector3 g = rotateAndNormalise(frame.inversePose.rotation(), estimate);
    frame.setPose(Pose3d());
    frame.linearVelocity = kNaNVector3;
    if (world.liveFrameSlot)
        world.liveFrameSlot->poseSource = 0;
    return g;
}

void assignGravity(const FrameInput& input, const SparseConfig& config, World& world,
                   const ImuIntervalChain* chain, const ImuBiases& liveBiases, Frame& frame)
{
    const bool lost = frame.trackingStatus == kLost;
    Vector3 g = widened(input.gravity);
    if (config.checkFrameInertial && !std::isnan(liveBiases.gravity[0])) {
        g = lost ? gravityOfLostFrame(input, world, chain, liveBiases.gravity, frame)
                 : gravityByPrediction(config, world, liveBiases.gravity, frame);
    } else if (config.useFixedGravity) {
        const Vector3 fixed = {config.fixedGravity[0], config.fixedGravity[1],
                               config.fixedGravity[2]};
        if (std::isnan(fixed[0]) || std::isnan(fixed[1]) || std::isnan(fixed[2]))
            g = widened(input.gravity);
        else if (frameTimestamp(frame) == world.extrinsicsTimestamp)
            g = fixed;
        else
            g = lost ? gravityOfLostFrame(input, world, chain, fixed, frame)
                     : gravityByPrediction(config, world, fixed, frame);
    }
    frame.setGravityInBody(g);
}

// The camera record whose features the frame works with: the first reference record of the
// previous frame (0 without one or without records).
int32_t referenceRecordIndex(const World& world, const Frame& frame)
{
    if (frame.cameras.empty())
        return Frame::kFrameCamera;
    const Frame* previous =
        world.previousFrameSlot ? world.previousFrameSlot->frame.get() : nullptr;
    if (previous)
        for (size_t i = 0; i < previous->cameras.size(); ++i)
            if (previous->cameras[i].cameraRole == FrameImageData::kReferenceRole)
                return int32_t(i);
    return 0;
}

// Starts the registration of the input's depth frame to the colour camera on the secondary queue
// (inline without one); a depth frame registered to that camera already is taken as it is.
// The depth the frame receives: the frame itself when it needs no registration (or the inline
// registration's), or the slot the depth block fills while it runs on the queue; neither when the
// input has no depth.
struct DepthRegistration {
    std::shared_ptr<DepthFrameData> depth;
    std::shared_ptr<std::shared_ptr<DepthFrameData>> pending;
};

DepthRegistration startDepthRegistration(const FrameInput& input, World& world,
                                         const ImageMetadata& colourMetadata,
                                         const KV::Intrinsics& colour)
{
    const std::shared_ptr<DepthFrameData>& depth = input.primaryFrame;
    if (!depth || depth->metadata.recordedIntrinsics.width <= 0 ||
        depth->metadata.recordedIntrinsics.height <= 0)
        return {};
    if (depth->metadata.isRegisteredTo(colourMetadata.cameraKind))
        return {depth, nullptr};
    // Its pixels lie on the colour camera's grid as the samplers read it: the camera's own
    // intrinsics (without distortion for a camera record).
    ImageMetadata camera = colourMetadata;
    camera.intrinsics = colour;
    auto registered = std::make_shared<std::shared_ptr<DepthFrameData>>();
    std::function<void()> block = makeDepthBlock(depth, camera, registered);
    if (world.secondaryQueue && world.taskGroup) {
        cxx_dispatch_group_async(world.taskGroup, world.secondaryQueue, std::move(block));
        return {nullptr, std::move(registered)};
    }
    block();
    return {*registered, nullptr};
}

// The image extent the point grid covers, as gathering the grid keypoints returns it.
struct GridExtent {
    FeatureGrid::Corner minCorner{};
    FeatureGrid::Corner maxCorner{};
};

template <typename Record>
void buildPointGrid(const SparseConfig& config, const GridExtent& extent, Record& record)
{
    record.featureGrid.build(config.gridColumns(), config.gridRows(), extent.minCorner,
                             extent.maxCorner, record.detectedKeypoints.keypoints);
}

// Stereo partners and depths of the frame's own camera or of record i.
template <typename Record>
void matchStereo(const SparseConfig& config, World& world, Frame& frame, Record& record)
{
    double elapsedMs = std::nan("");
    matchStereoKeypoints(config, record, world.workerPool.get(), &elapsedMs);
    const int32_t lastStereo = frame.lastStereoCameraIndex();
    const FrameImageData* stereoRecord =
        lastStereo >= 0 ? &frame.cameras[size_t(lastStereo)] : nullptr;
    if (stereoRecord && config.hasFlag(kStereoPartnerCountStatistic)) {
        // The matched list is index-aligned with the first camera's; a partner has a position.
        double partners = 0;
        for (const KeyPoint& k : stereoRecord->detectedKeypoints.secondaryKeypoints)
            partners += std::isnan(k.x) ? 0 : 1;
        world.metrics.doubleSeries(kStereoPartnerCountStatistic).push_back(partners);
    }
    if (config.predictPoseFromHistory) {
        predictFramePoseFromHistory(config, world, record);
    } else {
        triangulateStereoFrame(config, record);
        if (stereoRecord && config.hasFlag(kStereoDepthCountStatistic)) {
            double withDepth = 0;
            for (const double d : stereoRecord->detectedKeypoints.depths)
                withDepth += std::isnan(d) ? 0 : 1;
            world.metrics.doubleSeries(kStereoDepthCountStatistic).push_back(withDepth);
        }
    }
    if (config.hasFlag(kStereoMeasureStatistic))
        world.metrics.pairSeries(kStereoMeasureStatistic)
            .emplace_back(frameTimestamp(frame), elapsedMs);
}

// Detection, live lines, depth, the grid keypoints and stereo of one camera (the frame's own or
// record `camera`), with the depth registration joined after detection and line extraction; the
// stereo pass works on the undistorted keypoints the gathering leaves. Returns the grid's extent.
template <typename Record>
GridExtent prepareCameraFeatures(const SparseConfig& config, World& world, Frame& frame,
                                 Record& record, int32_t camera, bool feature,
                                 const DepthRegistration& registration)
{
    if (feature && record.primaryImage)
        detectFrameKeypoints(config, world, record);
    if (extractsLiveLines(config, camera))
        extractLiveFrameLines(config, world, frame, camera);
    std::shared_ptr<DepthFrameData> depth = registration.depth;
    if (registration.pending) {
        // The registration ran beside the detection; the whole group is joined.
        cxx_dispatch_group_wait(world.taskGroup, kDispatchTimeForever);
        depth = *registration.pending;
    }
    if (depth) {
        depth->prepareMillimeters();
        frame.depthFrame = depth;
        record.depthFrame = depth;
        sampleKeypointDepths(config.depthSamplingMode, record);
        if (config.lineFeatures())
            sampleLineEndpointDepths(config.depthSamplingMode, record);
    }
    // The frame's own camera: keypoints the depth frame gave nothing take the model's depth.
    if (world.modelDepthSource && camera == Frame::kFrameCamera)
        fillAssembledKeypointDepthsFromModel(world, frame, record.detectedKeypoints);
    GridExtent extent;
    record.gatherGridKeypoints(extent.minCorner, extent.maxCorner);
    if (feature && record.cameraKind == kStereoPairKind)
        matchStereo(config, world, frame, record);
    return extent;
}

// A frame of one colour camera with depth, asked to run as two cameras, becomes the virtual stereo
// pair of its depth, taking over the live state the assembly gave it so far. A frame the
// conversion cannot make a pair of stays as it is.
void convertToTwoCameras(const SparseConfig&, World&, std::shared_ptr<Frame>& frame)
{
    std::shared_ptr<Frame> pair;
    if (!makeVirtualStereoFrame(pair, *frame) || !pair)
        return;
    adoptLiveFrameState(*frame, *pair);
    frame = pair;
}

} // namespace live_frame_assembly

void adoptLiveFrameState(const Frame& source, Frame& converted)
{
    converted.trackingStatus = source.trackingStatus;
    converted.setPose(source.pose);
    converted.hasPosePrior = source.hasPosePrior;
    converted.linearVelocity = source.linearVelocity;
    converted.angularVelocity = source.angularVelocity;
    converted.imuBiases = source.imuBiases;
    converted.context = source.context;
    converted.depthFrame = source.depthFrame;
    converted.depthMetadata = source.depthMetadata;
    converted.lineSegments = source.lineSegments;
    converted.lineSegmentDepths = source.lineSegmentDepths;
    converted.auxHandle = source.auxHandle;
}

Pose3d posePriorOf(const FrameInput& input, uint8_t poseCameraKind)
{
    Pose3f prior;
    switch (poseCameraKind) {
    case 0:
        switch (input.poseSelector) {
        case 0:
            prior = input.posePrior * input.poseB;
            break;
        case 1:
        case 4:
            prior = input.posePrior;
            break;
        case 2:
            prior = input.posePrior * input.poseC.inversed() * input.poseB;
            break;
        default:
            return Pose3d();
        }
        break;
    case 1:
    case 2:
    case 3:
    case 6:
        prior = input.posePrior;
        break;
    default:
        return Pose3d();
    }
    return prior.toPose3d();
}

std::vector<double> pyramidLevelScales(int32_t levels, float scaleFactor)
{
    std::vector<double> scales;
    if (levels < 1)
        return scales;
    scales.reserve(size_t(levels));
    scales.push_back(1.0);
    for (int32_t level = 1; level < levels; ++level)
        scales.push_back(scales.back() * double(scaleFactor));
    return scales;
}

void assembleLiveFrame(const FrameInput& input, FrameId id, int32_t frameState,
                       int32_t initialStatus, const SparseConfig& config, World& world,
                       std::shared_ptr<Frame>& frame)
{
    if (!frame)
        frame = world.scratchPools ? acquireLeasedFrame(*world.scratchPools) : makeSharedFrame();
    Frame& f = *frame;
    live_frame_assembly::setUpCameras(input, id, config, f);
    f.adoptCameraRecords();
    f.trackingStatus = initialStatus;

    if (input.hasImages) {
        f.setPose(posePriorOf(input, world.poseCameraKind));
        f.hasPosePrior = true;
    }

    const auto chainEntry = world.imuChains.find(world.sessionId);
    const ImuIntervalChain* chain =
        chainEntry != world.imuChains.end() ? chainEntry->second.get() : nullptr;
    live_frame_assembly::assignBiases(config, world, chain, f);
    const ImuBiases liveBiases = live_frame_assembly::liveBiasesOf(world);
    live_frame_assembly::assignAngularVelocity(config, world, chain, liveBiases, f);
    if (world.frameContext) {
        f.context = world.frameContext;
        f.notifyContextListeners();
    }
    live_frame_assembly::assignGravity(input, config, world, chain, liveBiases, f);
    f.levelScales = pyramidLevelScales(config.primaryExtractor.pyramidLevels,
                                       config.primaryExtractor.scaleFactor);

    const int32_t camera = live_frame_assembly::referenceRecordIndex(world, f);
    const bool onFrame = camera == Frame::kFrameCamera;
    const FrameImageData* colourRecord = onFrame ? nullptr : &f.cameras.at(size_t(camera));
    const live_frame_assembly::DepthRegistration registration =
        live_frame_assembly::startDepthRegistration(
            input, world, onFrame ? f.primaryMetadata : colourRecord->primaryMetadata,
            onFrame ? f.primaryIntrinsics : colourRecord->primaryIntrinsics);

    const bool tracksPoints = world.trackedFeatureKinds == live_frame_assembly::kPointsOnly ||
                              world.trackedFeatureKinds == live_frame_assembly::kPointsAndLines;
    const bool feature = tracksPoints && frameState != LiveFrameSlot::kMatchAgainstMap;
    const live_frame_assembly::GridExtent extent =
        onFrame ? live_frame_assembly::prepareCameraFeatures(config, world, f, f, camera, feature,
                                                             registration)
                : live_frame_assembly::prepareCameraFeatures(
                      config, world, f, f.cameras[size_t(camera)], camera, feature, registration);

    if (config.autoSetupPrefersMode2 && f.cameraKind == live_frame_assembly::kColorAndDepthKind)
        live_frame_assembly::convertToTwoCameras(config, world, frame);
    Frame& built = *frame;
    if (onFrame)
        live_frame_assembly::buildPointGrid(config, extent, built);
    else
        live_frame_assembly::buildPointGrid(config, extent, built.cameras.at(size_t(camera)));
}

} // namespace slam
} // namespace bv
