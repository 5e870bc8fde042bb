#include "slam/world/PatchTracking.h"

#include "slam/matching/StereoKeypointMatching.h"
#include "slam/records/Frame.h"
#include "slam/records/ImagePyramidSetup.h"
#include "slam/records/KeypointDepthSampling.h"
#include "slam/records/PatchAlignment.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/ExposureRatio.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/PatchWarping.h"
#include "slam/world/ReferenceMeshDepths.h"
#include "slam/world/StereoKeypointDepths.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include "base/dispatch/ConcurrentDispatchQueue.h"
#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "base/threads/BriefSpin.h"
#include "base/threads/ThreadName.h"
#include "base/threads/ThreadPool.h"
#include "features/pyramid/ImagePyramid.h"
#include "frames/camera/CameraModel.h"
#include "frames/images/CameraImage.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace bv {
namespace slam {

const char* const kReferenceRenewalTimeFlag = "trackingReferenceRenewalTime";
const char* const kReferenceRenewalFrameFlag = "trackingReferenceRenewalFrame";

namespace {

constexpr double kNaNValue = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinPointDepth = 0.01;
constexpr int32_t kBorderBand = 15;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr int32_t kLastPatchSourceMode = 4;
constexpr int32_t kCoarseToFineMode = 3;
constexpr int32_t kRatioPhotometricMode = 5;
constexpr int32_t kPatchMeanPhotometricMode = 4;
constexpr int32_t kRemappedPhotometricMode = 2;
constexpr int32_t kReferenceObservationKind = 1;
constexpr int32_t kStereoCameraKind = 2;
constexpr double kMaskReserveFraction = 0.3;

// The photometric modes whose model compares intensities above the images' black levels.
bool subtractsBlackLevel(int32_t photometricMode)
{
    return photometricMode >= 1 && photometricMode <= 3;
}

// A cut patch's samples and mean taken above the image's black level (none when it has none).
void subtractBlackLevel(PatchCandidate& candidate, const CameraImage& image)
{
    const int32_t black = image.metadata.blackLevel();
    if (black <= 0)
        return;
    for (double& sample : candidate.samples)
        sample -= black;
    candidate.meanIntensity -= black;
}

using PyramidList = std::vector<PyramidLevel>;

// The members of the live frame or camera record that the tracking reads and writes.
struct LiveView {
    FrameId id;
    int32_t camera = Frame::kFrameCamera;
    KV::Intrinsics intrinsics; // raw, with distortion
    double exposure = kNaNValue;
    Pose3d inversePose;
    std::shared_ptr<CameraImage> image;
    std::shared_ptr<void>* pyramidCache = nullptr;
    std::shared_ptr<void>* auxHandle = nullptr;
    double* photometricValue = nullptr;
    KeypointSet* detected = nullptr;
    KeypointSet* gridded = nullptr;
    // The live frame or camera record itself (one of them).
    const Frame* frame = nullptr;
    const FrameImageData* record = nullptr;
};

LiveView liveViewOf(Frame& frame)
{
    LiveView v;
    v.id = frame.id;
    v.intrinsics = frame.primaryMetadata.intrinsics;
    v.exposure = frame.primaryMetadata.exposureDuration;
    v.inversePose = frame.inversePose;
    v.image = frame.primaryImage;
    v.pyramidCache = &frame.primaryDetectorCache;
    v.auxHandle = &frame.auxHandle;
    v.photometricValue = &frame.photometricValue;
    v.detected = &frame.detectedKeypoints;
    v.gridded = &frame.griddedKeypoints;
    v.frame = &frame;
    return v;
}

LiveView liveViewOf(FrameImageData& record)
{
    LiveView v;
    v.id = record.frameId;
    v.camera = record.cameraIndex;
    v.intrinsics = record.primaryMetadata.intrinsics;
    v.exposure = record.primaryMetadata.exposureDuration;
    v.inversePose = record.inverseCameraPose;
    v.image = record.primaryImage;
    v.pyramidCache = &record.primaryDetectorCache;
    v.auxHandle = &record.auxHandle;
    v.photometricValue = &record.photometricValue;
    v.detected = &record.detectedKeypoints;
    v.gridded = &record.griddedKeypoints;
    v.record = &record;
    return v;
}

// One camera of the reference frame as seen from the live camera.
struct ReferenceCamera {
    Pose3d liveFromReference;
    double roll = 0.0; // radians about the optical axis (z Euler angle of the relative rotation)
    Pose3d inversePose; // camera from world
    KV::Intrinsics intrinsics;
    double exposureRatio = kNaNValue;
};

// The exposure ratio of a reference camera record, taken at the position its camera index names
// in the reference frame's records (exposureRatio looks records up by their camera index).
double exposureRatioOf(int32_t photometricMode, double referenceExposure, double referenceValue,
                       double liveExposure, double liveValue)
{
    if (photometricMode == 1 || photometricMode == 2) {
        if (std::isnan(referenceExposure) || std::isnan(liveExposure))
            return 1.0;
        return referenceExposure / liveExposure;
    }
    if (photometricMode == 3)
        return referenceValue / liveValue;
    return kNaNValue;
}

ReferenceCamera referenceCameraOf(const Pose3d& cameraPose, const Pose3d& inversePose,
                                  const KV::Intrinsics& intrinsics, const LiveView& live)
{
    ReferenceCamera e;
    e.liveFromReference = live.inversePose * cameraPose;
    BVMatrix3<double> rotation = e.liveFromReference.rotation();
    orthonormalizeRotation3d(rotation);
    e.roll = eulerAnglesFromRotationMatrix3d(rotation).z;
    e.inversePose = inversePose;
    e.intrinsics = intrinsics;
    return e;
}

using ReferenceCameraTable = std::unordered_map<int32_t, ReferenceCamera>;

// The reference frame is the World's tracking reference frame.
ReferenceCameraTable referenceCameraTable(const SparseConfig& config, const World& world,
                                          const Frame& reference, const LiveView& live)
{
    const int32_t photometricMode = config.photometricMode;
    ReferenceCameraTable table(8);
    table.max_load_factor(1.0f);
    if (reference.cameras.empty()) {
        ReferenceCamera e = referenceCameraOf(reference.pose, reference.inversePose,
                                              reference.primaryMetadata.intrinsics, live);
        const ExposureReference context{config, false, world};
        e.exposureRatio = live.frame ? exposureRatio(context, Frame::kFrameCamera, *live.frame)
                                     : exposureRatio(context, Frame::kFrameCamera, *live.record);
        table[Frame::kFrameCamera] = e;
        return table;
    }
    for (const FrameImageData& q : reference.cameras) {
        ReferenceCamera e = referenceCameraOf(q.cameraPose, q.inverseCameraPose,
                                              q.primaryMetadata.intrinsics, live);
        if (q.cameraIndex != -1) {
            const FrameImageData& source = reference.cameras.at(static_cast<size_t>(q.cameraIndex));
            e.exposureRatio = exposureRatioOf(photometricMode,
                                              source.primaryMetadata.exposureDuration,
                                              source.photometricValue, live.exposure,
                                              *live.photometricValue);
        }
        table[q.cameraIndex] = e;
    }
    return table;
}

// The pyramid of an image whose levels the patches are sampled on: the configured builder, but
// every level filled by resampling (the configuration's resampling switch off would leave the
// levels above 0 unfilled, and patches cut from or aligned in them meaningless).
std::shared_ptr<PyramidList> patchPyramid(const SparseConfig& config,
                                          const std::shared_ptr<CameraImage>& image,
                                          bool blurredTwins = true, uint32_t rowHelpers = 0)
{
    PyramidBuilder::Config builder = imagePyramidConfig(config);
    builder.resizeLevels = true;
    builder.smoothLevels = blurredTwins;
    builder.rowHelpers = rowHelpers;
    auto levels = std::make_shared<PyramidList>();
    bv::makePyramidBuilder(builder)->build(image, *levels);
    return levels;
}

// Patch source mode 1 aligns in level 0's blurred twin; modes 2 and 3 read the levels' own
// images only.
bool alignsInBlurredTwin(const SparseConfig& config)
{
    return config.option928 == 1;
}

// The pyramid kept in a record's detector cache, built there first when it has none. The blurred
// twins are built only when the mode aligns in one (the blur was a large part of tracking a
// frame); a cached pyramid without the twin the mode needs is built again with it.
// With row helpers the levels' rows may be resampled on the shared queue's workers too.
const PyramidList& livePyramid(const SparseConfig& config, const LiveView& live,
                               uint32_t rowHelpers = 0)
{
    const bool twins = alignsInBlurredTwin(config);
    const auto hasTwin = [](const std::shared_ptr<void>& cache) {
        const PyramidList& levels = *std::static_pointer_cast<PyramidList>(cache);
        return !levels.empty() && levels.front().smoothed;
    };
    if (!*live.pyramidCache || (twins && !hasTwin(*live.pyramidCache))) {
        std::shared_ptr<PyramidList> levels = patchPyramid(config, live.image, twins, rowHelpers);
        *live.pyramidCache = levels;
    }
    return *std::static_pointer_cast<PyramidList>(*live.pyramidCache);
}

const CameraImage& pyramidImage(const PyramidList& levels, int32_t level, bool smoothed)
{
    const PyramidLevel& entry = levels.at(static_cast<size_t>(level));
    const std::shared_ptr<CameraImage>& image =
        smoothed && entry.smoothed ? entry.smoothed : entry.image;
    if (!image)
        throw std::logic_error("image pyramid level without an image");
    return *image;
}

// The image the patches of a mode are aligned in (and, for the reference, cut from).
const CameraImage& alignmentImage(const SparseConfig& config, World& world, const LiveView& live,
                                  int32_t level)
{
    switch (config.option928) {
    case 1:
        return pyramidImage(livePyramid(config, live), 0, true);
    case 2:
    case 3:
        return pyramidImage(livePyramid(config, live), level, false);
    default:
        if (config.photometricMode == kRemappedPhotometricMode) {
            if (!*live.auxHandle)
                *live.auxHandle = remapThroughTable(*live.image, world.intensityTable.data(),
                                                    world.intensityTable.size());
            return *std::static_pointer_cast<CameraImage>(*live.auxHandle);
        }
        return *live.image;
    }
}

// A byte mask that marks each pixel of an image once.
struct PixelMask {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> marks;

    void prepare(int32_t w, int32_t h)
    {
        width = std::max(0, w);
        height = std::max(0, h);
        marks.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    }
    // Marks (x, y) and returns true when it lies inside and was unmarked.
    bool mark(int32_t x, int32_t y)
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return false;
        uint8_t& m = marks[static_cast<size_t>(y) * static_cast<size_t>(width) + x];
        if (m)
            return false;
        m = 1;
        return true;
    }
};

// The samples of photometric mode 5, each pixel counted once however many patches overlap.
struct RatioSamples {
    PixelMask referenceMask;
    PixelMask liveMask;
    std::vector<float> reference;
    std::vector<float> live;

    // Mean of the samples, the sum kept in a 32-bit integer truncated after every addition.
    static double mean(const std::vector<float>& samples)
    {
        int32_t sum = 0;
        for (float value : samples)
            sum = static_cast<int32_t>(static_cast<float>(sum) + value);
        return static_cast<double>(sum) / static_cast<double>(samples.size());
    }
    // Reference mean over live mean; NaN (the gain stays unset) without samples on either side.
    double ratio() const
    {
        if (reference.empty() || live.empty())
            return kNaNValue;
        return mean(reference) / mean(live);
    }
};

struct ProjectionItem {
    size_t candidate = 0;
    PointFeature* feature = nullptr;
    double depth = 0.0; // of the point in the reference camera
    PatchOffset predicted{0.0f, 0.0f};
    const CameraImage* image = nullptr;
    double statistic = kNaNValue;
};

// What the alignment of one projected item found.
// Waits until another thread sets `flag`: a few pauses, then the processor is offered to others
// between polls (the setting thread may be waiting for one).
void waitUntilSet(const std::atomic<bool>& flag)
{
    constexpr int kPausesBeforeYield = 64;
    int pauses = 0;
    while (!flag.load(std::memory_order_acquire)) {
        if (++pauses < kPausesBeforeYield) {
            spinPause();
        } else {
            pauses = 0;
            std::this_thread::yield();
        }
    }
}

// Whether projecting the candidates reads the alignment images' pixels (the patch statistic of
// photometric modes 4 and 5), so that the images must be complete before it.
bool projectionSamplesImages(const SparseConfig& config)
{
    return config.photometricMode == kPatchMeanPhotometricMode ||
           config.photometricMode == kRatioPhotometricMode;
}

// The live pyramid laid out in the record's cache with its resampled rows still to be filled by
// the returned bands; null (nothing cached) when the configuration's pyramid has no banded form.
std::unique_ptr<BandedPyramidFill> prepareBandedLivePyramid(const SparseConfig& config,
                                                            const LiveView& live)
{
    PyramidBuilder::Config builder = imagePyramidConfig(config);
    builder.resizeLevels = true;
    builder.smoothLevels = alignsInBlurredTwin(config);
    auto fill = std::make_unique<BandedPyramidFill>();
    auto levels = std::make_shared<PyramidList>();
    if (!fill->prepare(builder, live.image, *levels))
        return nullptr;
    *live.pyramidCache = levels;
    return fill;
}

struct ItemAlignment {
    bool passed = false;
    PatchOffset position{0.0f, 0.0f}; // level-0 pixels of the live image
    std::exception_ptr failure;
};

// Fewer items than this align on the calling thread: waking the workers would cost more.
constexpr size_t kParallelAlignmentItems = 32;
// Items a worker aligns at a time.
constexpr size_t kAlignmentRunItems = 16;

std::atomic<PatchAlignmentThreads> g_alignmentThreads{PatchAlignmentThreads::Automatic};

// The shared queue's workers that may help the caller and `others` threads of its own: as many as
// the allowed CPUs leave room for, at least one.
uint32_t sharedQueueHelpers(size_t others)
{
    const size_t cpus = std::max(1u, hardwareThreadCount());
    return static_cast<uint32_t>(std::min(processConcurrentDispatchWorkerCount(),
                                          cpus > others + 1 ? cpus - others - 1 : size_t(1)));
}

// The threads a frame's `itemCount` items align on (never Automatic).
PatchAlignmentThreads alignmentThreadsFor(size_t itemCount, const ThreadPool* pool)
{
    const size_t poolWorkers = pool ? static_cast<size_t>(pool->threadCount()) : 0;
    PatchAlignmentThreads threads = g_alignmentThreads.load();
    if (threads == PatchAlignmentThreads::Automatic) {
        const size_t cpus = std::max(1u, hardwareThreadCount());
        if (itemCount < kParallelAlignmentItems || cpus <= 1)
            return PatchAlignmentThreads::CallingThread;
        if (poolWorkers == 0)
            return PatchAlignmentThreads::SharedQueue;
        return cpus > poolWorkers + 1 ? PatchAlignmentThreads::WorldPoolAndSharedQueue
                                      : PatchAlignmentThreads::WorldPool;
    }
    if (!pool && threads == PatchAlignmentThreads::WorldPool)
        return PatchAlignmentThreads::CallingThread;
    if (!pool && threads == PatchAlignmentThreads::WorldPoolAndSharedQueue)
        return PatchAlignmentThreads::SharedQueue;
    return threads;
}

bool usesSharedQueue(PatchAlignmentThreads threads)
{
    return threads == PatchAlignmentThreads::SharedQueue ||
           threads == PatchAlignmentThreads::WorldPoolAndSharedQueue;
}

int32_t levelErrorMeasure(int32_t configured)
{
    switch (configured) {
    case 1:
        return kPatchErrorZnccCost;
    case 2:
        return kPatchErrorMeanAbsolute;
    default:
        return kPatchErrorMeanSquared;
    }
}

PatchAlignerSettings alignerSettings(const SparseConfig& config)
{
    PatchAlignerSettings settings;
    settings.flagA = false;
    settings.flagB = true;
    settings.modeValue = 4;
    settings.maxIterations = config.option935;
    settings.thresholdX = 0.01;
    settings.thresholdY = 0.01;
    return settings;
}

// The patch statistic of photometric modes 4 and 5 (step "patch statistic"): the patch warped
// into the alignment image, sampled there; mode 4 the mean of the samples inside, mode 5 their
// sum, gathering the once-per-pixel samples of the global ratio on the way.
double patchStatistic(const SparseConfig& config, TrackingReference& reference,
                      const PatchCandidate& c, const ReferenceCamera& e, double depth,
                      int32_t halfSize, const KV::Intrinsics& liveIntrinsics,
                      const CameraImage& image, RatioSamples* ratio)
{
    const bool ratioMode = config.photometricMode == kRatioPhotometricMode;
    const int32_t h = ratioMode && config.option1196 != -1 ? config.option1196 : halfSize;
    const float s = c.levelScale;
    const CameraImage* referenceImage = ratioMode ? reference.cameraImage(c.cameraIndex) : nullptr;
    double sum = 0.0;
    int32_t count = 0;
    for (int32_t dy = -h; dy <= h; ++dy) {
        for (int32_t dx = -h; dx <= h; ++dx) {
            const float u = (static_cast<float>(dx) + c.keypoint.x / s) * s;
            const float v = (static_cast<float>(dy) + c.keypoint.y / s) * s;
            const BVVector3<double> p =
                e.liveFromReference * backProjectForPatch(e.intrinsics, u, v, depth);
            PatchOffset at = projectForPatch(liveIntrinsics, p);
            const double x = at.first / s;
            const double y = at.second / s;
            // Samples outside the alignment image are skipped (also in mode 4, where a patch
            // larger than the border band would otherwise read outside it).
            if (!patchSampleInside(image, x, y))
                continue;
            const double value = sampleBilinear(image, x - 0.5, y - 0.5);
            sum += value;
            ++count;
            if (!ratio)
                continue;
            const int32_t tu = static_cast<int32_t>(u);
            const int32_t tv = static_cast<int32_t>(v);
            if (referenceImage && tu < referenceImage->width && tv < referenceImage->height &&
                ratio->referenceMask.mark(tu, tv))
                ratio->reference.push_back(
                    referenceImage->pixels.data()[tv * referenceImage->stride + tu]);
            if (ratio->liveMask.mark(static_cast<int32_t>(x), static_cast<int32_t>(y)))
                ratio->live.push_back(static_cast<float>(value));
        }
    }
    if (ratioMode)
        return sum;
    return count > 0 ? sum / count : kNaNValue;
}

// The live keypoint of a tracked candidate at `position` (undistorted pixels).
KeyPoint trackedKeypoint(const PatchCandidate& c, PatchOffset position, double rollDegrees)
{
    KeyPoint k;
    k.x = position.first;
    k.y = position.second;
    k.size = c.keypoint.size;
    k.angle = static_cast<float>(std::fmod(c.keypoint.angle + rollDegrees, 360.0));
    k.relativeAngle = static_cast<float>(std::fmod(c.keypoint.relativeAngle + rollDegrees, 360.0));
    k.response = c.keypoint.response;
    k.octave = c.keypoint.octave;
    k.levelScale = c.keypoint.levelScale;
    k.auxId = -1;
    k.outputIndex = -1;
    return k;
}

// One run over the shared queue (and the World's pool beside it when there is room): first the
// pyramid's bands, then the alignment runs of up to `candidates` items. The caller projects the
// candidates meanwhile (`project`, then `sized` once the items are known); a run waits for the
// items and for every band, and runs beyond the items do nothing. A failed band or projection is
// raised once every thread has left the run.
template <class Project, class AlignRun, class Sized, class ItemCount>
void alignWithBandedPyramid(BandedPyramidFill& fill, size_t candidates, ThreadPool* pool,
                            const Project& project, const AlignRun& alignRun, const Sized& sized,
                            const ItemCount& itemCount)
{
    const uint64_t bands = fill.bandCount();
    const uint64_t runs = (candidates + kAlignmentRunItems - 1) / kAlignmentRunItems;
    std::atomic<bool> itemsReady{false};
    std::atomic<bool> bandFailed{false};
    std::exception_ptr projectionFailure; // written before itemsReady is set
    std::exception_ptr bandFailure;
    std::mutex bandFailureMutex;
    const auto step = [&](uint64_t index) {
        if (index < bands) {
            try {
                fill.fillBand(index);
            } catch (...) {
                std::lock_guard<std::mutex> lock(bandFailureMutex);
                bandFailure = std::current_exception();
                bandFailed = true;
            }
            return;
        }
        waitUntilSet(itemsReady);
        const uint64_t run = index - bands;
        if (projectionFailure || run * kAlignmentRunItems >= itemCount())
            return;
        fill.waitUntilFilled();
        if (!bandFailed)
            alignRun(run);
    };
    const auto prepareItems = [&] {
        try {
            project();
            sized();
        } catch (...) {
            projectionFailure = std::current_exception();
        }
        itemsReady.store(true, std::memory_order_release);
    };
    const PatchAlignmentThreads threads = alignmentThreadsFor(candidates, pool);
    if (threads == PatchAlignmentThreads::WorldPoolAndSharedQueue) {
        cxx_dispatch_apply_dynamic(
            bands + runs, sharedQueueHelpers(static_cast<size_t>(pool->threadCount())),
            cxx_dispatch_get_global_queue(), step,
            [&](const cxx_dispatch_helping& help) {
                prepareItems();
                pool->enqueueBatch(0, pool->threadCount() + 1, [&help](uint64_t) { help(); });
            });
    } else {
        cxx_dispatch_apply_dynamic(bands + runs, sharedQueueHelpers(0),
                                   cxx_dispatch_get_global_queue(), step,
                                   [&](const cxx_dispatch_helping&) { prepareItems(); });
    }
    if (bandFailure)
        std::rethrow_exception(bandFailure);
    if (projectionFailure)
        std::rethrow_exception(projectionFailure);
}

void trackPatches(const SparseConfig& config, World& world, const LiveView& live,
                  std::vector<FeatureMatch>& out, bool countStatistics)
{
    const std::shared_ptr<TrackingReference> reference = world.trackingReference;
    if (!reference || !reference->slot || !reference->slot->frame || !live.image)
        return;
    if (!reference->prepared)
        preparePatchCandidates(config, world);
    if (config.needsMeanIntensities() && std::isnan(*live.photometricValue))
        *live.photometricValue = meanIntensityAboveBlackLevel(*live.image, world.intensityTable);

    std::vector<PatchCandidate>* list = reference->candidatesForMode(config.option928);
    if (!list)
        return; // patch source modes above 4 track nothing
    const int32_t levelCount = std::max(0, config.primaryExtractor.pyramidLevels);
    const bool subtractBlack = subtractsBlackLevel(config.photometricMode);
    std::vector<PatchLevelRecord> levels(static_cast<size_t>(levelCount));
    for (int32_t i = 0; i < levelCount; ++i) {
        PatchLevelRecord& l = levels[static_cast<size_t>(i)];
        l.errorMeasure = levelErrorMeasure(config.option937);
        l.patchTemplate = makePatchTemplate(reference->windowRadius.at(static_cast<size_t>(i)));
        l.warpedOffsets.reserve(static_cast<size_t>(
            std::max(0, reference->windowArea.at(static_cast<size_t>(i)))));
        l.subtractBlackLevel = subtractBlack;
    }

    const Frame& referenceFrame = *reference->slot->frame;
    const ReferenceCameraTable cameras =
        referenceCameraTable(config, world, referenceFrame, live);

    const std::vector<PatchCandidate>& candidates = *list;
    const size_t n = candidates.size();
    live.detected->keypoints.reserve(live.detected->keypoints.size() + n);
    live.gridded->keypoints.reserve(live.gridded->keypoints.size() + n);
    out.reserve(out.size() + n);

    const bool coarseToFine = config.option928 == kCoarseToFineMode;
    // When the patches align over the shared queue and the live pyramid is still to be built,
    // its resampled rows are filled in bands by the same threads, in the same run as the
    // alignment: the helpers start on the bands while the caller projects the candidates, and the
    // caller does not build the levels alone first.
    std::unique_ptr<BandedPyramidFill> bandedFill;
    if (config.option928 >= 1 && config.option928 <= 3) {
        // The live levels' rows go over the shared queue when the patches will (at most every
        // candidate becomes an item); the World's pool waits meanwhile, so the queue's workers
        // may take every CPU besides the caller's.
        const bool spread = usesSharedQueue(alignmentThreadsFor(n, world.workerPool.get()));
        if (spread && !*live.pyramidCache && !projectionSamplesImages(config))
            bandedFill = prepareBandedLivePyramid(config, live);
        if (!bandedFill)
            livePyramid(config, live, spread ? sharedQueueHelpers(0) : 0);
    }
    const bool liveDistorted = !live.intrinsics.k1k2k3p1p2AreZero();

    std::unique_ptr<RatioSamples> ratio;
    if (config.photometricMode == kRatioPhotometricMode) {
        ratio.reset(new RatioSamples());
        KV::Intrinsics referenceIntrinsics = referenceFrame.primaryMetadata.intrinsics;
        if (!referenceFrame.cameras.empty() && !reference->referenceCameras.empty())
            referenceIntrinsics = referenceFrame.cameras
                                      .at(static_cast<size_t>(reference->referenceCameras.front()))
                                      .primaryMetadata.intrinsics;
        ratio->referenceMask.prepare(referenceIntrinsics.width, referenceIntrinsics.height);
        ratio->liveMask.prepare(live.intrinsics.width, live.intrinsics.height);
        ratio->reference.reserve(static_cast<size_t>(
            kMaskReserveFraction * ratio->referenceMask.width * ratio->referenceMask.height));
        ratio->live.reserve(static_cast<size_t>(kMaskReserveFraction * ratio->liveMask.width *
                                                ratio->liveMask.height));
    }

    const int32_t margin = config.primaryExtractor.sizeParameter / 2;
    std::vector<ProjectionItem> items;
    items.reserve(n);
    double ratio5 = kNaNValue;
    const auto projectCandidates = [&]() {
        // The candidates of one host frame mostly come one after the other: its lookup serves the
        // next ones (nothing changes the frames while the patches are tracked).
        std::shared_ptr<Frame> host;
        FrameId hostId;
        bool hostLooked = false;
        for (size_t k = 0; k < n; ++k) {
            const PatchCandidate& c = candidates[k];
            if (c.samples.empty())
                continue;
            if (!hostLooked || !(c.ref.frame == hostId)) {
                host = world.findFrame(c.ref.frame);
                hostId = c.ref.frame;
                hostLooked = true;
            }
            if (!host)
                continue;
            PointFeature* feature = host->pointFeature(c.ref);
            if (!feature)
                continue;
            const Vector3& body = feature->position();
            const BVVector3<double> world3 = host->pose * BVVector3<double>{body[0], body[1], body[2]};
            const ReferenceCamera& e = cameras.at(c.cameraIndex);
            const BVVector3<double> inReference = e.inversePose * world3;
            if (!(inReference.z > kMinPointDepth))
                continue;
            const BVVector3<double> inLive =
                e.liveFromReference *
                backProjectForPatch(e.intrinsics, c.keypoint.x, c.keypoint.y, inReference.z);
            if (!(inLive.z > kMinPointDepth))
                continue;
            const PatchOffset predicted = projectForPatch(live.intrinsics, inLive);
            if (countStatistics)
                ++feature->projectedCount;
            const int32_t xi = static_cast<int32_t>(predicted.first);
            const int32_t yi = static_cast<int32_t>(predicted.second);
            if (!(std::isfinite(predicted.first) && std::isfinite(predicted.second)) ||
                xi - margin < kBorderBand || yi - margin < kBorderBand ||
                xi + margin >= live.image->width - kBorderBand ||
                yi + margin >= live.image->height - kBorderBand)
                continue;
            ProjectionItem item;
            item.candidate = k;
            item.feature = feature;
            item.depth = inReference.z;
            item.predicted = predicted;
            item.image = &alignmentImage(config, world, live, c.level);
            if (config.photometricMode == kPatchMeanPhotometricMode ||
                config.photometricMode == kRatioPhotometricMode)
                item.statistic = patchStatistic(config, *reference, c, e, inReference.z,
                                                reference->windowRadius.at(static_cast<size_t>(c.level)),
                                                live.intrinsics, *item.image, ratio.get());
            items.push_back(item);
        }
        ratio5 = ratio ? ratio->ratio() : kNaNValue;
    };
    if (!bandedFill)
        projectCandidates();

    const PatchAlignerSettings settings = alignerSettings(config);
    // Every item aligns on its own (the level records are scratch per run), in parallel on the
    // shared queue's or the World's workers when the process may run more than one thread; the
    // tracked items then go out in item order, so the result does not depend on the split.
    std::vector<ItemAlignment> alignments(items.size());
    const auto alignItems = [&](std::vector<PatchLevelRecord>& records, size_t begin,
                                size_t end) {
        PatchAlignmentResult result;
        for (size_t k = begin; k < end; ++k) {
            ItemAlignment& aligned = alignments[k];
            try {
                const ProjectionItem& item = items[k];
                const PatchCandidate& c = candidates[item.candidate];
                const ReferenceCamera& e = cameras.at(c.cameraIndex);
                PatchLevelRecord& level = records.at(static_cast<size_t>(c.level));
                const int32_t h = reference->windowRadius.at(static_cast<size_t>(c.level));
                switch (config.photometricMode) {
                case 1:
                case 2:
                case 3:
                    level.gain = e.exposureRatio;
                    break;
                case kPatchMeanPhotometricMode:
                    level.gain = c.meanIntensity / item.statistic;
                    break;
                case kRatioPhotometricMode:
                    level.gain = ratio5;
                    break;
                default:
                    break; // unset: the aligner uses 1
                }
                // Pyramid-level images carry their level's intrinsics; the warp projects with the
                // live camera's level-0 model and divides by the level scale itself.
                alignPatch(result, h, c, e.intrinsics, item.predicted, {0.0f, 0.0f},
                           e.liveFromReference, item.depth, *item.image, live.intrinsics,
                           settings, level);
                bool passed = result.converged && result.error <= config.option936;
                if (passed && coarseToFine) {
                    const PatchCandidate& fine =
                        reference->fullResolutionCandidates.at(item.candidate);
                    const PatchOffset start{level.livePosition.first - item.predicted.first,
                                            level.livePosition.second - item.predicted.second};
                    alignPatch(result, h, fine, e.intrinsics, item.predicted, start,
                               e.liveFromReference, item.depth, *live.image, live.intrinsics,
                               settings, level);
                    passed = result.converged && result.error <= config.option936 &&
                             !fine.samples.empty();
                }
                aligned.passed = passed;
                aligned.position = level.livePosition;
            } catch (...) {
                // Raised again in item order, after the items before it went out.
                aligned.failure = std::current_exception();
                return;
            }
        }
    };
    ThreadPool* const pool = world.workerPool.get();
    const PatchAlignmentThreads threads = alignmentThreadsFor(items.size(), pool);
    // Runs of items taken one at a time by whichever thread is free: the items' costs differ (a
    // patch that leaves the image stops at once, another iterates to the limit).
    const size_t runs = (items.size() + kAlignmentRunItems - 1) / kAlignmentRunItems;
    const auto alignRun = [&](uint64_t run) {
        const size_t begin = static_cast<size_t>(run) * kAlignmentRunItems;
        try {
            // Each run starts from the frame's level records, copied into the thread's own set,
            // whose buffers stay allocated from run to run and frame to frame.
            thread_local std::vector<PatchLevelRecord> records;
            records = levels;
            alignItems(records, begin, std::min(items.size(), begin + kAlignmentRunItems));
        } catch (...) {
            alignments[begin].failure = std::current_exception(); // the records' copy
        }
    };
    if (bandedFill) {
        alignWithBandedPyramid(*bandedFill, n, pool, projectCandidates, alignRun,
                               [&] { alignments.resize(items.size()); },
                               [&] { return items.size(); });
    } else if (threads == PatchAlignmentThreads::SharedQueue) {
        cxx_dispatch_apply_dynamic(runs, sharedQueueHelpers(0), cxx_dispatch_get_global_queue(),
                                   alignRun);
    } else if (threads == PatchAlignmentThreads::WorldPoolAndSharedQueue) {
        // The pool's workers and the caller take runs from the same counter as the queue's
        // workers: a queue busy with other work leaves the pool's share as it was.
        cxx_dispatch_apply_dynamic(
            runs, sharedQueueHelpers(static_cast<size_t>(pool->threadCount())),
            cxx_dispatch_get_global_queue(), alignRun,
            [pool](const cxx_dispatch_helping& help) {
                pool->enqueueBatch(0, pool->threadCount() + 1, [&help](uint64_t) { help(); });
            });
    } else if (threads == PatchAlignmentThreads::WorldPool) {
        pool->enqueueBatch(0, static_cast<int32_t>(runs), alignRun);
    } else {
        alignItems(levels, 0, items.size());
    }

    for (size_t k = 0; k < items.size(); ++k) {
        const ItemAlignment& aligned = alignments[k];
        if (aligned.failure)
            std::rethrow_exception(aligned.failure);
        if (!aligned.passed)
            continue;
        const ProjectionItem& item = items[k];
        const PatchCandidate& c = candidates[item.candidate];
        const ReferenceCamera& e = cameras.at(c.cameraIndex);
        if (countStatistics)
            ++item.feature->trackedCount;
        PatchOffset position = aligned.position;
        if (liveDistorted) {
            float ux = position.first, uy = position.second;
            ::Intrinsics::undistortPixel(live.intrinsics, position.first, position.second, ux, uy);
            position = {ux, uy};
        }
        const KeyPoint keypoint = trackedKeypoint(c, position, e.roll * kDegreesPerRadian);
        const uint64_t index = live.detected->keypoints.size();
        live.detected->keypoints.push_back(keypoint);
        live.gridded->keypoints.push_back(keypoint);
        const uint64_t location = static_cast<uint32_t>(live.camera) | (index << 32);
        out.push_back(FeatureMatch::make(live.id, location, c.ref,
                                         static_cast<int32_t>(c.observationKind), 0,
                                         FeatureMatch::kNoDepth));
    }
}

// Depths for the new keypoints, then the optional detection; the depth states go to the matches
// from `first` on (those of this call).
template <class Live>
void trackAndComplete(const SparseConfig& config, World& world, Live& live,
                      std::vector<FeatureMatch>& out, bool countStatistics)
{
    const size_t first = out.size();
    trackPatches(config, world, liveViewOf(live), out, countStatistics);
    FeatureMatch* begin = out.data() + first;
    FeatureMatch* end = out.data() + out.size();
    if (live.depthFrame) {
        sampleKeypointDepths(config.depthSamplingMode, live);
        setDepthStates(begin, end, live.detectedKeypoints.depths,
                       FeatureMatch::kDepthFromDepthImage);
    } else if (live.cameraKind == kStereoCameraKind) {
        matchStereoKeypoints(config, live, world.workerPool.get());
        if (config.depthFromReferenceMesh)
            depthsFromReferenceMesh(config, world, live);
        else
            triangulateStereoFrame(config, live);
        setDepthStates(begin, end, live.detectedKeypoints.depths,
                       FeatureMatch::kDepthFromStereoOrMesh);
    }
    if (config.option948)
        detectFrameKeypoints(config, world, live);
}

// The gridded keypoints of the camera an observation names.
const KeypointSet& griddedKeypointsOf(const Frame& frame, int32_t camera)
{
    if (camera == Frame::kFrameCamera)
        return frame.griddedKeypoints;
    if (camera < 0)
        throw std::out_of_range("invalid vector<T> subscript");
    return frame.cameras.at(static_cast<size_t>(camera)).griddedKeypoints;
}

float levelScaleOf(const SparseConfig& config, int32_t level)
{
    return std::pow(config.primaryExtractor.scaleFactor, static_cast<float>(level));
}

} // namespace

void setPatchAlignmentThreads(PatchAlignmentThreads threads)
{
    g_alignmentThreads = threads;
}

void setCandidatesFromFrame(TrackingReference& reference, const SparseConfig& config)
{
    reference.fullResolutionCandidates.clear();
    reference.coarseCandidates.clear();
    reference.levelCandidates.clear();
    std::vector<PatchCandidate>* list = reference.candidatesForMode(config.option928);
    if (!list || !reference.slot || !reference.slot->frame)
        return;
    const Frame& frame = *reference.slot->frame;
    const int32_t topLevel = std::max(0, config.primaryExtractor.pyramidLevels - 1);
    for (const FeatureMatch& observation : reference.slot->matchesA) {
        if (observation.provisional == kReferenceObservationKind && !config.option947)
            continue;
        const KeypointSet& keypoints = griddedKeypointsOf(frame, observation.cameraIndex);
        PatchCandidate c;
        c.ref = observation.feature;
        c.observationKind = static_cast<uint32_t>(observation.provisional);
        c.cameraIndex = observation.cameraIndex;
        c.keypoint = keypoints.keypoints.at(static_cast<size_t>(observation.keypointIndex));
        switch (config.option928) {
        case 2:
            c.level = std::max(0, c.keypoint.octave);
            c.levelScale = levelScaleOf(config, c.level);
            break;
        case kCoarseToFineMode:
            c.level = topLevel;
            c.levelScale = levelScaleOf(config, c.level);
            break;
        case kLastPatchSourceMode:
            c.level = std::max(0, c.keypoint.octave); // for the patch size only
            break;
        default:
            break;
        }
        list->push_back(c);
        if (config.option928 == kCoarseToFineMode) {
            PatchCandidate fine = c;
            fine.level = 0;
            fine.levelScale = 1.0f;
            reference.fullResolutionCandidates.push_back(fine);
        }
    }
}

void preparePatchCandidates(const SparseConfig& config, World& world)
{
    const std::shared_ptr<TrackingReference> reference = world.trackingReference;
    if (!reference || !reference->slot || !reference->slot->frame)
        return;
    TrackingReference& r = *reference;
    Frame& frame = *r.slot->frame;
    setCandidatesFromFrame(r, config);
    const int32_t mode = config.option928;
    std::vector<PatchCandidate>* list = r.candidatesForMode(mode);
    std::vector<int32_t> used;
    if (list) {
        // The image a candidate's patch is cut from: at full resolution, photometric mode 2
        // cuts from the camera's image remapped through the intensity table (built once per
        // camera and kept in the reference).
        const auto sourceImage = [&](const PatchCandidate& c,
                                     bool fullResolution) -> const CameraImage* {
            if (fullResolution || mode == 0 || mode == kLastPatchSourceMode) {
                const CameraImage* image = r.cameraImage(c.cameraIndex);
                if (!image || config.photometricMode != kRemappedPhotometricMode)
                    return image;
                return r.remappedImage(c.cameraIndex, world.intensityTable).get();
            }
            TrackingReference::PyramidLevels& levels = r.pyramids[c.cameraIndex];
            if (!levels)
                levels = patchPyramid(config, r.cameraImageShared(c.cameraIndex));
            return &pyramidImage(*levels, c.level, mode == 1);
        };
        const auto halfSizeOf = [&](const PatchCandidate& c) {
            return r.windowRadius.at(static_cast<size_t>(c.level));
        };
        // The live samples are compared above the image's black level in the photometric modes
        // that model the exposure (1 to 3); the reference patches are cut the same way.
        const bool aboveBlackLevel = subtractsBlackLevel(config.photometricMode);
        const auto cut = [&](PatchCandidate& c, const CameraImage* image, int32_t halfSize) {
            if (!image || !cutReferencePatch(c, *image, halfSize)) {
                // A patch that cannot be cut leaves no stale content under a live feature.
                c = PatchCandidate();
                return false;
            }
            if (aboveBlackLevel)
                subtractBlackLevel(c, *image);
            return true;
        };
        for (size_t i = 0; i < list->size(); ++i) {
            PatchCandidate& c = (*list)[i];
            const int32_t halfSize = halfSizeOf(c);
            const bool kept = cut(c, sourceImage(c, false), halfSize);
            if (mode == kCoarseToFineMode) {
                PatchCandidate& fine = r.fullResolutionCandidates.at(i);
                // The fine stage aligns with the coarse level's half size.
                if (!kept || !cut(fine, sourceImage(fine, true), halfSize))
                    fine = PatchCandidate();
            }
            if (!kept)
                continue;
            if (std::find(used.begin(), used.end(), c.cameraIndex) == used.end())
                used.push_back(c.cameraIndex);
        }
    }
    std::sort(used.begin(), used.end());
    if (config.needsMeanIntensities()) {
        if (frame.cameras.empty()) {
            if (frame.primaryImage && std::isnan(frame.photometricValue))
                frame.photometricValue =
                    meanIntensityAboveBlackLevel(*frame.primaryImage, world.intensityTable);
        } else {
            for (int32_t camera : used) {
                FrameImageData& record = frame.cameras.at(static_cast<size_t>(camera));
                if (record.primaryImage && std::isnan(record.photometricValue))
                    record.photometricValue =
                        meanIntensityAboveBlackLevel(*record.primaryImage, world.intensityTable);
            }
        }
    }
    r.referenceCameras = frame.cameras.empty() ? std::vector<int32_t>{Frame::kFrameCamera} : used;
    r.prepared = true;
    if (config.photometricMode != kRatioPhotometricMode) {
        for (TrackingReference::CameraEntry& entry : r.cameras) {
            entry.image.reset();
            entry.remapped.reset();
        }
    }
}

void trackReferencePatches(const SparseConfig& config, World& world, FrameImageData& live,
                           std::vector<FeatureMatch>& out, bool countStatistics)
{
    trackAndComplete(config, world, live, out, countStatistics);
}

void trackReferencePatches(const SparseConfig& config, World& world, Frame& live,
                           std::vector<FeatureMatch>& out, bool countStatistics)
{
    trackAndComplete(config, world, live, out, countStatistics);
}

int32_t renewTrackingReference(const SparseConfig& config, World& world,
                               const std::shared_ptr<LiveFrameSlot>& candidate)
{
    const std::shared_ptr<Frame> live =
        world.liveFrameSlot ? world.liveFrameSlot->frame : std::shared_ptr<Frame>();
    for (const char* flag : {kReferenceRenewalTimeFlag, kReferenceRenewalFrameFlag}) {
        if (config.hasFlag(flag) && live)
            world.metrics.integerSeries(flag).push_back(
                static_cast<int64_t>(std::llround(live->primaryMetadata.timestamp * 1e6)));
    }
    const size_t observations = candidate ? candidate->matchesA.size() : 0;
    if (!candidate || !candidate->frame ||
        observations < static_cast<size_t>(std::max(0, config.minReferenceObservations))) {
        world.trackingReference.reset();
        if (candidate && candidate->frame) {
            Pose3d unset;
            candidate->frame->setPose(unset);
        }
        return kTrackingReferenceDropped;
    }
    installTrackingReference(config, world, candidate);
    return kTrackingReferenceRenewed;
}

void installTrackingReference(const SparseConfig& config, World& world,
                              const std::shared_ptr<LiveFrameSlot>& slot)
{
    auto reference = std::make_shared<TrackingReference>(slot);
    world.trackingReference = reference;
    reference->setWindows(config);
    reference->setCameras(slot->frame);
    setCandidatesFromFrame(*reference, config);
    if (config.option947)
        reference->addTrackedKeypoints();
}

} // namespace slam
} // namespace bv
