/*
 * Turns the images of a frame or camera record into keypoints, descriptors, a search grid and,
 * where possible, depths. Each stage reads what the one before it wrote: detection fills
 * detectedKeypoints, rebuildGrid undistorts and indexes them, and depth sampling or stereo
 * matching comes last. Frames and records share one detection path through DetectionView. The
 * prepareFrameFeatures overloads draw on the World, while detectAndGridImageRecord works only with
 * the extractor and pool it is given.
 */
#include "slam/world/FramePreparation.h"

#include "frames/images/CameraImage.h"
#include "slam/matching/StereoKeypointMatching.h"
#include "slam/records/Frame.h"
#include "slam/records/KeypointDepthSampling.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/ModelDepthFill.h"
#include "slam/world/ReferenceKeypointPrediction.h"
#include "slam/world/ReferenceMeshDepths.h"
#include "slam/world/StereoKeypointDepths.h"
#include "slam/world/World.h"

#include <stdexcept>

namespace bv {
namespace slam {

const char* const kKeypointDetectionTimeFlag = "keypointDetectionMs";
const char* const kKeypointDescriptionTimeFlag = "keypointDescriptionMs";
const char* const kSecondCameraTimeFlag = "secondCameraKeypointsMs";
const char* const kFeaturePreparationTimeFlag = "featurePreparationMs";

namespace {

// Kind 2 is the one whose second image is read and whose keypoints are stereo matched; kinds 1 and
// 3 take the depth sampling path. Other values are turned away by isPreparedKind.
constexpr int32_t kSingleCameraKind = 1;
constexpr int32_t kStereoPairKind = 2;
constexpr int32_t kMultiCameraKind = 3;

bool isPreparedKind(int32_t kind)
{
    return kind == kSingleCameraKind || kind == kStereoPairKind || kind == kMultiCameraKind;
}

bool timingWanted(const SparseConfig& config)
{
    // One flag is enough, whichever it is: with only featurePreparationMs set, the detection and
    // description series are still the ones that grow.
    return config.hasFlag(kKeypointDetectionTimeFlag) ||
           config.hasFlag(kKeypointDescriptionTimeFlag) || config.hasFlag(kSecondCameraTimeFlag) ||
           config.hasFlag(kFeaturePreparationTimeFlag);
}

// What the detection reads and writes, for a frame's own camera or for a camera record.
struct DetectionView {
    // The reference members write straight into the frame or record, caches included, so a view
    // must not outlive it.
    KeypointSet& detected;
    int32_t cameraKind;
    const std::shared_ptr<CameraImage>& primaryImage;
    const std::shared_ptr<CameraImage>& secondaryImage;
    std::shared_ptr<void>& primaryCache;
    std::shared_ptr<void>& secondaryCache;
    // Held by value, since a record without an owner has no angular velocity to refer to.
    Vector3 gravity;
    Vector3 angularVelocity;
    const Pose3d& secondaryFromPrimary;
};

DetectionView viewOf(Frame& frame)
{
    return {frame.detectedKeypoints,    frame.cameraKind,           frame.primaryImage,
            frame.secondaryImage,       frame.primaryDetectorCache, frame.secondaryDetectorCache,
            frame.gravityDirection,     frame.angularVelocity,      frame.secondaryFromPrimary};
}

DetectionView viewOf(FrameImageData& record)
{
    // The initializers must follow the member order of DetectionView. A record takes the angular
    // velocity from its owner frame, and NaN stands in when it has none.
    return {record.detectedKeypoints,
            record.cameraKind,
            record.primaryImage,
            record.secondaryImage,
            record.primaryDetectorCache,
            record.secondaryDetectorCache,
            record.gravityDirection,
            record.owner ? record.owner->angularVelocity : kNaNVector3,
            record.secondaryFromPrimary};
}

Vector3 rotated(const Pose3d& pose, const Vector3& v)
{
    // Applies only the rotation, as a direction such as gravity has no position to translate. With
    // rotation rows (0,-1,0), (1,0,0), (0,0,1) the vector (0,1,0) becomes (-1,0,0).
    Vector3 out;
    for (int r = 0; r < 3; ++r)
        out[size_t(r)] = pose.r(r, 0) * v[0] + pose.r(r, 1) * v[1] + pose.r(r, 2) * v[2];
    return out;
}

void detect(const SparseConfig& config, const KeypointDetector& extractor, const DetectionView& v,
            const KeypointPrior& prior, DetectionTiming* timing)
{
    if (!v.primaryImage)
        throw std::logic_error("keypoint detection: the camera has no image");
    runKeypointDetector(extractor, *v.primaryImage, v.primaryCache, v.gravity, v.angularVelocity,
                        prior, v.detected.keypoints, v.detected.descriptors, timing);
    // Camera 2 is opt-in even for a stereo pair. Its call gets no timing pointer, so the recorded
    // times cover camera 1 alone.
    if (v.cameraKind != kStereoPairKind || !config.detectSecondCamera)
        return;
    // Reached after camera 1 has been processed, so when this throws, the first camera's keypoints
    // are already in the record.
    if (!v.secondaryImage)
        throw std::logic_error("keypoint detection: the stereo pair has no second image");
    // The prior's positions are camera 1's pixels: camera 2 detects without one.
    runKeypointDetector(extractor, *v.secondaryImage, v.secondaryCache,
                        rotated(v.secondaryFromPrimary, v.gravity), v.angularVelocity,
                        KeypointPrior(), v.detected.secondaryKeypoints,
                        v.detected.secondaryDescriptors, nullptr);
}

void detectWithTiming(const SparseConfig& config, World& world, const DetectionView& view,
                      const KeypointPrior& prior)
{
    const bool timed = timingWanted(config);
    DetectionTiming timing;
    detect(config, world.keypointExtractor, view, prior, timed ? &timing : nullptr);
    // Each timed detection adds one entry to both series, which keeps them in step; a detection
    // that throws adds to neither.
    if (timed) {
        world.metrics.doubleSeries(kKeypointDetectionTimeFlag).push_back(timing.values[0]);
        world.metrics.doubleSeries(kKeypointDescriptionTimeFlag).push_back(timing.values[1]);
    }
}

// The grid over the rectangle, from the undistorted keypoints (the coordinates the searches use).
template <typename Record>
void rebuildGrid(const SparseConfig& config, Record& record)
{
    FeatureGrid::Corner minCorner{};
    FeatureGrid::Corner maxCorner{};
    // Must run before the build: it sets both corners and undistorts the keypoints that the grid
    // then indexes.
    record.gatherGridKeypoints(minCorner, maxCorner);
    // Built apart and moved in at the end, so the record keeps its former grid until the new one
    // is complete.
    FeatureGrid grid;
    grid.build(config.gridCellWidth, config.gridCellHeight, minCorner, maxCorner,
               record.detectedKeypoints.keypoints);
    record.featureGrid = std::move(grid);
}

bool isRectifiedCamera(const KV::Intrinsics& raw)
{
    // The validity test matters as well as the zero distortion: unset intrinsics must not pass as
    // a rectified camera.
    return raw.isValid() && raw.k1k2k3p1p2AreZero();
}

} // namespace

void detectFrameKeypoints(const SparseConfig& config, World& world, Frame& frame)
{
    KeypointPrior prior;
    if (wantsReferenceHints(config, world, frame))
        prior = predictReferenceKeypoints(world, frame, Frame::kFrameCamera);
    detectWithTiming(config, world, viewOf(frame), prior);
}

void detectFrameKeypoints(const SparseConfig& config, World& world, FrameImageData& record)
{
    KeypointPrior prior;
    if (wantsReferenceHints(config, world, record))
        prior = predictReferenceKeypoints(world, record);
    detectWithTiming(config, world, viewOf(record), prior);
}

void runKeypointExtractor(const SparseConfig& config, const KeypointDetector& extractor,
                          FrameImageData& record, const KeypointPrior& prior,
                          DetectionTiming* timing)
{
    detect(config, extractor, viewOf(record), prior, timing);
}

namespace {

// The live frame's own keypoints are those the model depths are drawn for.
bool isLiveFrame(const World& world, const Frame& frame)
{
    // Compares addresses, not frame ids, so a copy of the live frame does not count as live.
    return world.liveFrameSlot && world.liveFrameSlot->frame.get() == &frame;
}

} // namespace

bool prepareFrameFeatures(const SparseConfig& config, World& world, Frame& frame)
{
    if (!isPreparedKind(frame.cameraKind))
        return false;
    // Cleared only once the kind is accepted, so that preparing the same frame again starts from
    // empty sets while a refused frame keeps its data.
    frame.detectedKeypoints.clear();
    frame.griddedKeypoints.clear();
    detectFrameKeypoints(config, world, frame);
    rebuildGrid(config, frame);
    if (frame.cameraKind != kStereoPairKind) {
        sampleKeypointDepths(config.depthSamplingMode, frame);
        // The live frame's keypoints the depth frame gave nothing take the model's depth.
        if (world.modelDepthSource && isLiveFrame(world, frame))
            fillKeypointDepthsFromModel(world, frame.detectedKeypoints);
        return true;
    }
    // Still a success: the keypoints and the grid are ready, but the pair gets neither matches nor
    // depths. A true result therefore does not promise depths.
    if (!isRectifiedCamera(frame.primaryMetadata.intrinsics))
        return true;
    // Matching comes first because the stereo depths are triangulated from its matches.
    matchStereoKeypoints(config, frame, world.workerPool.get());
    if (config.depthFromReferenceMesh)
        depthsFromReferenceMesh(config, world, frame);
    else
        triangulateStereoFrame(config, frame);
    return true;
}

bool prepareFrameFeatures(const SparseConfig& config, World& world, FrameImageData& record)
{
    if (!isPreparedKind(record.cameraKind))
        return false;
    record.detectedKeypoints.clear();
    record.griddedKeypoints.clear();
    detectFrameKeypoints(config, world, record);
    rebuildGrid(config, record);
    // Unlike the frame overload, this one reads no depthFromReferenceMesh setting and never fills
    // depths from the model.
    if (record.cameraKind == kStereoPairKind)
        matchStereoIfRectified(config, world, record, world.workerPool.get());
    else
        sampleKeypointDepths(config.depthSamplingMode, record);
    return true;
}

void detectAndGridImageRecord(const SparseConfig& config, const KeypointDetector& extractor,
                              FrameImageData& record, ThreadPool* pool)
{
    // A missing first image ends the call quietly here, where detect would throw std::logic_error.
    // The record is left as it was.
    if (!record.frameId.isValid() || !record.primaryMetadata.intrinsics.isValid() ||
        !record.primaryImage)
        return;
    runKeypointExtractor(config, extractor, record, {}, nullptr);
    rebuildGrid(config, record);
    if (record.cameraKind == kStereoPairKind)
        matchStereoKeypoints(config, record, pool);
}

} // namespace slam
} // namespace bv
