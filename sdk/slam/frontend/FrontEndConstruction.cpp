/*
 * Builds keypoint detectors as callables and installs them in a World together with the pose
 * predictor, the removal switches, the front-end queue and the first session.
 * makeKeypointExtractor chooses between two builders by kind; each translates ExtractorSettings
 * into its extractor's parameters and returns a callable that owns the extractor. On each call,
 * the callable looks at the keypoint list and at the mask and gravity switches to decide whether
 * to describe, detect or do nothing. buildFrontEnd makes and checks the detectors before it writes
 * anything to the World.
 */
#include "slam/frontend/FrontEndConstruction.h"

#include "slam/frontend/PersonMask.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/PosePrediction.h"
#include "slam/world/World.h"

#include "base/Exception.h"
#include "features/extractor/KeypointExtractor.h"
#include "features/orb/OrbFeatureExtractor.h"
#include "frames/images/CameraImage.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace bv {
namespace slam {

namespace {

// The grid (ORB) extractor's fixed parameters.
constexpr int32_t kOrbEdgeThreshold = 31;
constexpr int32_t kOrbTupleSize = 2;
constexpr int32_t kOrbFastScores = 1;
constexpr float kOrbGravityAngleOffset = 90.0f;
// The pyramid extractor's fixed settings.
constexpr int32_t kExtractorBorder = 19;
constexpr int32_t kExtractorTupleSize = 2;
constexpr int32_t kMeanDifferenceScore = 2;
constexpr int32_t kHarrisScore = 1;

using Config = std::shared_ptr<const SparseConfig>;

BVVector3<float> gravityOf(const Vector3& g)
{
    return {float(g[0]), float(g[1]), float(g[2])};
}

// Stands in for the gravity direction in the masked ORB call, which takes gravity ahead of the
// mask: three NaNs instead of a real direction.
BVVector3<float> noGravity()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return {nan, nan, nan};
}

// The person mask of the image as a keep predicate; empty (keep everything) without a mask.
std::function<bool(float, float)> personMaskPredicate(const SparseConfig& config,
                                                      const CameraImage& image, const Vector3& g)
{
    const std::shared_ptr<CameraImage> mask =
        computePersonMask(config, image, {float(g[0]), float(g[1]), float(g[2])});
    if (!mask)
        return {};
    // The predicate holds the shared pointer, so the mask lives as long as the extractor keeps the
    // predicate.
    return [mask](float x, float y) { return isUnmasked(*mask, x, y); };
}

void storeTimings(const FeatureTimings& timings, DetectionTiming* timing)
{
    // A null timing means that the caller wants no times.
    if (timing) {
        timing->values[0] = timings.detectionMs;
        timing->values[1] = timings.descriptionMs;
    }
}

// Descriptor rows of either extractor (a CameraImage or a PixelImage, 32 bytes wide).
template <typename Rows>
void storeRows(const Rows& rows, size_t count, std::vector<Descriptor>& descriptors)
{
    copyDescriptorRows(rows.pixels.data(), rows.stride, rows.width, rows.height, count,
                       descriptors);
}

// Maps the settings to ORB parameters once, when the detector is built; later changes to the
// caller's settings do not reach it. The callable does not own pool, which therefore has to
// outlive it.
KeypointDetector orbDetector(const Config& config, int32_t budget, const ExtractorSettings& s,
                             ThreadPool* pool)
{
    OrbFeatureExtractor::Parameters p;
    p.nfeatures = budget;
    p.scaleFactor = s.scaleFactor;
    p.nlevels = s.pyramidLevels;
    p.edgeThreshold = kOrbEdgeThreshold;
    p.firstLevel = 0;
    p.wtaK = kOrbTupleSize;
    p.scoreType = kOrbFastScores;
    p.patchSize = s.patchSize();
    p.useQuadtree = s.useAcceptanceQuadTree();
    p.quadtreeCapacity = s.quadTreeCapacity();
    p.quadtreeDepth = s.quadTreeMaxDepth();
    p.perKeypointGravity = s.perKeypointGravity;
    p.gravityAngleOffset = kOrbGravityAngleOffset;
    auto orb = std::make_shared<const OrbFeatureExtractor>(p, pool);
    // The switches are copied because s is a reference that may be gone when the callable runs.
    const bool masked = s.maskedKeypointCallback;
    const bool gravityAligned = s.gravityAligned;
    // The unnamed parameters are not used: this detector ignores the prior and leaves the caller's
    // timing as it was.
    return [orb, config, masked, gravityAligned](
               const CameraImage& image, std::shared_ptr<void>&, const Vector3& gravity,
               const Vector3&, const KeypointPrior&, std::vector<KeyPoint>& keypoints,
               std::vector<Descriptor>& descriptors, DetectionTiming*) {
        CameraImage rows;
        const bool given = !keypoints.empty();
        // Given keypoints are skipped only with gravity alignment and no mask; descriptors then
        // stays as the caller passed it. With both switches on, the next branch describes them.
        if (given && gravityAligned && !masked)
            return;
        // The mask is tested before gravity, so with both switches on detection runs masked and
        // without a direction; the real gravity then serves only to compute the mask.
        if (given)
            orb->compute(image, keypoints, rows);
        else if (masked)
            orb->detectAndCompute(image, keypoints, rows, noGravity(),
                                  personMaskPredicate(*config, image, gravity));
        else if (gravityAligned)
            orb->detectAndCompute(image, keypoints, rows, gravityOf(gravity));
        else
            orb->detectAndCompute(image, keypoints, rows);
        // The count has to be read after the extractor call, since detection is what fills the
        // list.
        storeRows(rows, keypoints.size(), descriptors);
    };
}

// Translates one extractor sub-record into the pyramid extractor's settings. The budget comes in
// separately because it depends on the camera role, which the sub-record does not know.
KeypointExtractor::Settings extractorSettings(const SparseConfig& config, int32_t budget,
                                              const ExtractorSettings& s)
{
    KeypointExtractor::Settings k;
    k.maxFeatures = budget;
    k.scaleFactor = s.scaleFactor;
    k.levels = s.pyramidLevels;
    k.border = kExtractorBorder;
    k.baseLevel = 0;
    k.tupleSize = kExtractorTupleSize;
    k.scoreMode = s.meanDifferenceScore ? kMeanDifferenceScore : kHarrisScore;
    k.patchSize = s.patchSize();
    k.initialThreshold = s.fastThreshold();
    k.minThreshold = s.minFastThreshold();
    // The gravity switch acts twice: it selects the pattern here, and in pyramidDetector it
    // selects the detection call that takes a gravity direction, unless the mask switch takes
    // precedence.
    k.alternativePattern = s.gravityAligned ? 1 : 0;
    k.perKeypointGravity = s.perKeypointGravity;
    // Unlike its neighbours this comes from the whole configuration, so the primary and secondary
    // extractors share it.
    k.keepRelativeAngle = config.orientationFromSecondAngle;
    k.pixelCentreOffset = s.pixelCentreOffset;
    k.offsetBeforeScaling = s.offsetBeforeScaling;
    // Kinds 1 and 2 go through the same builder and differ only in this setting.
    k.singlePassDetection = s.kind == 1;
    k.resizeLevels = s.resizeLevels;
    k.measuredScale = s.measuredScale;
    k.pairedLevels = s.pairedLevels;
    k.alternativeOption = s.alternativeOption;
    k.cellPyramidSelection = s.cellPyramidSelection;
    k.smoothBaseLevel = s.smoothBaseLevel;
    k.builderKind = false;
    k.triangleKernel = s.triangleKernel;
    k.gridSplitting = s.gridSplitting;
    k.spareFlag = s.spareFlag;
    k.subPixelRefinement = s.subPixelRefinement;
    k.requireSubPixelFit = s.requireSubPixelFit;
    return k;
}

KeypointDetector pyramidDetector(const Config& config, int32_t budget, const ExtractorSettings& s,
                                 ThreadPool* pool)
{
    // Held by shared pointer to const, so copies of the callable use one extractor and cannot
    // change its settings.
    auto extractor =
        std::make_shared<const KeypointExtractor>(extractorSettings(*config, budget, s), pool);
    const bool masked = s.maskedKeypointCallback;
    const bool gravityAligned = s.gravityAligned;
    // Only the plain detection keeps the prior's keypoints; the masked and gravity-aligned ones
    // detect without it. The image's cache is not read: the only pyramid found there is the patch
    // tracker's, built with its own level settings (every level resampled, blurred twins only for
    // one patch mode), so detection and description build this extractor's pyramid, and the plain
    // and masked detections describe keypoints the patch tracker left in the list instead of
    // leaving them without descriptors.
    return [extractor, config, masked, gravityAligned](
               const CameraImage& image, std::shared_ptr<void>&, const Vector3& gravity,
               const Vector3&, const KeypointPrior& prior, std::vector<KeyPoint>& keypoints,
               std::vector<Descriptor>& descriptors, DetectionTiming* timing) {
        PixelImage rows;
        FeatureTimings timings;
        const bool given = !keypoints.empty();
        // Same rule as in orbDetector. This exit also leaves timing unwritten, so a caller must
        // not expect fresh times from it.
        if (given && gravityAligned && !masked)
            return;
        // Exactly one branch runs: describing given keypoints, then masked, gravity-aligned and
        // plain detection in that order of precedence. In the plain one an empty prior is passed
        // as null.
        if (given)
            extractor->describeKeypoints(image, keypoints, rows, &timings);
        else if (masked)
            extractor->detectAndDescribe(image, personMaskPredicate(*config, image, gravity),
                                         keypoints, rows, &timings, nullptr);
        else if (gravityAligned)
            extractor->detectAndDescribe(image, gravityOf(gravity), KeypointMask(), keypoints,
                                         rows, &timings);
        else
            extractor->detectAndDescribe(image, KeypointMask(), keypoints, rows, &timings,
                                         prior.keypoints.empty() ? nullptr : &prior);
        storeRows(rows, keypoints.size(), descriptors);
        storeTimings(timings, timing);
    };
}

// Turns the empty callable that makeKeypointExtractor returns for an unknown kind into an error.
// Kind 3 in the primary settings gives "primaryExtractor.kind: unknown extractor kind 3".
void requireExtractor(const KeypointDetector& detector, const ExtractorSettings& settings,
                      const char* option)
{
    if (!detector)
        throwNamedException("OptionInvalidValueException",
                            std::string(option) + ": unknown extractor kind " +
                                std::to_string(settings.kind));
}

void attachQueue(const std::unique_ptr<BackgroundTaskSlot>& slot, const cxx_dispatch_queue_t& queue)
{
    // Background slots are optional; an absent one is passed over, so callers need not test for
    // it.
    if (slot)
        slot->queue = queue;
}

} // namespace

KeypointDetector makeKeypointExtractor(const SparseConfig& config, bool firstCameraRole,
                                       const ExtractorSettings& settings, ThreadPool* pool)
{
    // The callable may outlive the caller's configuration, so it shares ownership of this copy,
    // which the person mask reads at each masked detection.
    const Config copy = std::make_shared<const SparseConfig>(config);
    const int32_t budget = firstCameraRole ? settings.maxFeatures() : settings.maxFeaturesSecondary();
    if (settings.kind == 0)
        return orbDetector(copy, budget, settings, pool);
    if (settings.kind == 1 || settings.kind == 2)
        return pyramidDetector(copy, budget, settings, pool);
    return {};
}

void buildFrontEnd(const SparseConfig& config, World& world)
{
    // The role depends on the camera set-up and not on which extractor is being built: in set-up 1
    // both detectors get maxFeatures, in the others both get maxFeaturesSecondary.
    const bool firstRole = config.cameraSetup() == 1;
    KeypointDetector primary =
        makeKeypointExtractor(config, firstRole, config.primaryExtractor, world.workerPool.get());
    requireExtractor(primary, config.primaryExtractor, "primaryExtractor.kind");
    KeypointDetector secondary;
    // The secondary extractor serves taskSlot5 and is neither built nor checked without it, so an
    // invalid secondary kind goes unreported in that case.
    if (world.taskSlot5) {
        secondary = makeKeypointExtractor(config, firstRole, config.secondaryExtractor,
                                          world.frontEndPool.get());
        requireExtractor(secondary, config.secondaryExtractor, "secondaryExtractor.kind");
    }
    makePosePredictor(config, world);
    // Both detectors have passed their checks by now. Moving these assignments up would leave a
    // World half changed when the secondary kind is refused.
    world.keypointExtractor = std::move(primary);
    // Without taskSlot5 this stores an empty callable, which must not be called.
    world.jobKeypointExtractor = std::move(secondary);
    world.observationIndex.setPointCullByWeight(config.pointGraphRemovalSwitch());
    world.observationIndex.setLineCullByWeight(config.lineGraphRemovalSwitch());

    if (config.frontEndQueueEnabled()) {
        const auto attributes =
            cxx_dispatch_queue_attr_make_with_priority(cxx_dispatch_queue_attr_prioritized(), kFrontEndQueuePriority);
        world.frontEndQueue = cxx_dispatch_queue_create("kv.slam.world.frontend", attributes,
                                                        nullptr);
        if (!world.frontEndQueue)
            throw std::runtime_error("buildFrontEnd: cannot create the front-end queue");
        // In set-ups 1 and 3 slot 0 keeps whatever queue it already had.
        if (config.cameraSetup() != 1 && config.cameraSetup() != 3)
            attachQueue(world.taskSlot0, world.frontEndQueue);
        attachQueue(world.taskSlot3, world.frontEndQueue);
        attachQueue(world.taskSlot4, world.frontEndQueue);
        // Slot 6 depends on slot 5: it moves to the new queue only when slot 5 exists.
        if (world.taskSlot5) {
            attachQueue(world.taskSlot5, world.frontEndQueue);
            attachQueue(world.taskSlot6, world.frontEndQueue);
        }
    }
    // A World that already has a session keeps it, along with its bias setting.
    if (world.sessionId == World::kNoSession) {
        world.sessionId = 0;
        world.clearBiasesPerFrame(0);
    }
    // This has to follow the opening of the session, whose id is the key. If chains exist for
    // other sessions, none is added here; createLiveFrame adds the current session's when it is
    // absent.
    if (world.imuChains.empty())
        world.imuChains.emplace(world.sessionId, std::make_shared<ImuIntervalChain>());
}

} // namespace slam
} // namespace bv
