// The live back end's keyframe selection: every tracked frame is offered to the keyframe pools
// (the keyframe file's pool, the relocaliser's reprocessing pool, the extra pool and the pool of
// forced keyframe times), and the frames that enter the two main pools go to the loop closer as
// keyframe records. Colour frames matched to the colour-pose track go to the colour pool.
#include "engine/live/LiveEngineBackend.h"

#include "engine/trackers/PoseRotations.h"

#include "base/Log.h"
#include "base/Paths.h"
#include "base/options/JsonOptions.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "slam/records/Frame.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace bv {

namespace {

constexpr const char* kLogTag = "LiveKeyframes";
// A forced keyframe time this close to a frame's time forces that frame, seconds.
constexpr double kForcedTimeTolerance = 1e-4;
// A colour-pose sample this close to a colour frame's time belongs to it, seconds.
constexpr double kColorSampleTolerance = 0.001;
// The colour frame's keyframe flags: the low three bits of the first carried integer (unset, a
// negative value, carries none).
constexpr int32_t kKeyframeFlagBits = 0x7;

// Keys of the forced keyframe file.
constexpr const char* kMeasurementsKey = "measurements";
constexpr const char* kPointsKey = "points";
constexpr const char* kTimestampKey = "timestamp";

int32_t keyframeFlags(const ColorFrameData& colour)
{
    const int32_t word = colour.metadata.carriedInts[0];
    return word < 0 ? 0 : word & kKeyframeFlagBits;
}

double colorTime(const ColorFrameData* colour)
{
    return colour ? computeColorFrameTiming(colour->metadata).midExposure : NAN;
}

bool accepts(const LiveKeyframePool* pool, const Pose3f& pose)
{
    return pool && !pose.hasNaN() && pool->pool.acceptsPose(pose, true);
}

void addTo(LiveKeyframePool* pool, const KeyframeRecord& record)
{
    if (pool)
        pool->pool.add(record);
}

// Degrees of the rotation between two poses' orthonormalised rotations; NaN when either is unset.
double rotationBetweenDegrees(const Pose3f& a, const Pose3f& b)
{
    if (a.hasNaN() || b.hasNaN())
        return NAN;
    const Eigen::Quaterniond qa(poserotations::orthonormalRotation(a));
    const Eigen::Quaterniond qb(poserotations::orthonormalRotation(b));
    return poserotations::signedAngleDeg(qb.inverse() * qa);
}

// The mid-exposure times of the colour images of the sparse tracker's map keyframes.
std::set<double> sparseKeyframeTimes(SparseTracker& tracker)
{
    std::set<double> times;
    slam::World* world = tracker.world();
    if (!world)
        return times;
    SparseTracker::runOnWorldQueueReadOnly(tracker.config(), world, slam::kWorldOperationPriority,
                                           "liveKeyframeTimes", [&times](const SparseConfig&, const slam::World* w) {
                                               w->map.forEachFrame([&times](const std::shared_ptr<slam::Frame>& frame) {
                                                   times.insert(
                                                       computeColorFrameTiming(frame->primaryMetadata).midExposure);
                                               });
                                           });
    return times;
}

bool holdsRecordAtTime(const LiveKeyframePool& pool, double time)
{
    std::vector<KeyframeRecord> records;
    pool.pool.snapshot(records);
    return std::any_of(records.begin(), records.end(),
                       [time](const KeyframeRecord& record) { return record.timestamp == time; });
}

} // namespace

std::shared_ptr<DepthFrameData> LiveEngineBackend::makeFrameDepthImage(const DepthFrameData& depth)
{
    auto copy = std::make_shared<DepthFrameData>();
    copy->copyFrom(depth);
    return copy;
}

bool LiveEngineBackend::readForcedKeyframeTimes()
{
    std::string error;
    const std::string path = resolveSmartPath(state->options.forcedKeyframeFile);
    const kvjson::Json document = readJsonFile(path, error);
    if (document.isNull()) {
        if (!m_forcedFileFailureReported)
            logMessage(kLogError, kLogTag, "Could not read the forced keyframe file %s: %s", path.c_str(),
                       error.c_str());
        m_forcedFileFailureReported = true;
        return false;
    }
    std::vector<double> times;
    for (const kvjson::Json& measurement : document[kMeasurementsKey].arrayItems())
        for (const kvjson::Json& point : measurement[kPointsKey].arrayItems())
            if (point[kTimestampKey].isNumber())
                times.push_back(point[kTimestampKey].numberValue());
    std::sort(times.begin(), times.end());
    forcedKeyframeTimes = std::move(times);
    return !forcedKeyframeTimes.empty();
}

void LiveEngineBackend::selectKeyframes(const TrackedFrameResult& result, const std::shared_ptr<ColorFrameData>& colour,
                                        float rotationDegrees)
{
    LiveBackendState& s = *state;
    const LiveBackendOptions& o = s.options;
    const int32_t status = result.status;
    const float r = rotationDegrees;
    const double time = colorTime(colour.get());

    // World from depth (D) and world from colour (C) by the tracked pose's frame of reference;
    // X carries colour-camera poses to the depth camera.
    Pose3f extrinsic;
    if (result.depthFrame) {
        const int32_t kind = colour ? int32_t(colour->metadata.cameraKind) : 0;
        if (kind >= 0 && kind < DepthImageMetadata::kReferenceCount) {
            float values[7];
            result.depthFrame->metadata.references[kind].copyExtrinsicsTo(values);
            extrinsic = Pose3f::fromTranslationAndQuaternion({values[0], values[1], values[2]},
                                                             {values[3], values[4], values[5], values[6]});
        }
    }
    Pose3f worldFromDepth, worldFromColor;
    const int32_t frameKind = result.pose.frameId;
    if (frameKind == 0) {
        worldFromDepth = result.pose.pose;
        worldFromColor = result.pose.pose * extrinsic.inversed();
    } else if (frameKind == 1 || frameKind == 4) {
        worldFromColor = result.pose.pose;
        if (result.depthFrame)
            worldFromDepth = worldFromColor * extrinsic;
    }

    bool keyframe = false;
    if (o.poolDecisionFromColorFlags)
        keyframe = colour && keyframeFlags(*colour) != 0;
    else
        keyframe = status >= 4 && accepts(s.mainKeyframePool.get(), worldFromColor);
    bool reprocess = status >= 4 && accepts(s.reprocessingPool.get(), worldFromColor);

    bool forced = false;
    if (!o.forcedKeyframeFile.empty()) {
        if (forcedKeyframeTimes.empty())
            readForcedKeyframeTimes();
        for (const double t : forcedKeyframeTimes)
            forced = forced || std::fabs(t - time) < kForcedTimeTolerance;
    }

    bool extra = false, lastToExtra = false;
    if (o.extraPoolEnabled || o.exportMode || o.poolOnlyMode) {
        if (SparseTracker* sparse = sparseTrackerOf(activeTracker())) {
            const std::set<double> times = sparseKeyframeTimes(*sparse);
            if (!times.empty()) {
                extra = times.count(time) && status >= 4 && accepts(s.extraPool.get(), worldFromColor);
                lastToExtra = times.count(s.lastKeyframe.timestamp) && s.extraPool &&
                              !holdsRecordAtTime(*s.extraPool, s.lastKeyframe.timestamp) && status >= 4 &&
                              accepts(s.extraPool.get(), s.lastKeyframe.colorPose);
            }
        } else {
            extra = status >= 4 && accepts(s.extraPool.get(), worldFromColor) &&
                    !(r > o.keyframePoolSettings.maxRotationDegrees);
        }
    }

    // A NaN limit (or rotation) never clears anything.
    if (keyframe && r > o.keyframePoolSettings.maxRotationDegrees)
        keyframe = false;
    if (r > o.reprocessingPoolSettings.maxRotationDegrees)
        reprocess = false;

    if (o.exportMode || o.poolOnlyMode)
        keyframe = reprocess = false;
    else if (!s.loopCloser->hasIntegrated())
        return;

    const float* g = result.gravity;
    if (std::isnan(std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]))) {
        // Keyframes carry the gravity they were seen under (the relocaliser orients its features
        // by it): a frame without it makes none. Said once, since it holds for the whole run.
        if ((keyframe || reprocess) && !s.noGravityReported) {
            s.noGravityReported = true;
            logMessage(kLogWarning, kLogTag,
                       "No gravity for the frame at %.3f s: live mapping puts into its keyframe pools only frames "
                       "with a gravity estimate, from the tracker's inertial input or from accelerometer readings "
                       "(provideAccelData). Without them the pools stay empty: no relocaliser training, so no "
                       "relocalisation of a lost camera, and no scene to export; the loop closer (when on) still "
                       "closes loops among the keyframes of its own pose graph.",
                       time);
        }
        return;
    }

    KeyframeRecord record;
    record.cameraPose = worldFromDepth;
    record.colorPose = worldFromColor;
    if (colour)
        colour->dropCaches();
    record.colorFrame = colour;
    record.timestamp = time;
    if (result.depthFrame)
        record.depthFrame = makeFrameDepthImage(*result.depthFrame);
    std::copy(g, g + 3, record.gravity);

    bool forcedAdded = false;
    if (keyframe || reprocess) {
        if (reprocess)
            addTo(s.reprocessingPool.get(), record);
        if (keyframe)
            addTo(s.mainKeyframePool.get(), record);
        if (extra)
            addTo(s.extraPool.get(), record);
    } else if (extra) {
        addTo(s.extraPool.get(), record);
    } else if (!lastToExtra && !forced) {
        s.lastKeyframe = record;
        return;
    } else if (!lastToExtra) {
        addTo(s.forcedPool.get(), record);
        forcedAdded = true;
    }
    if (lastToExtra)
        addTo(s.extraPool.get(), s.lastKeyframe);
    if (forced && !forcedAdded)
        addTo(s.forcedPool.get(), record);

    if (keyframe || reprocess)
        s.loopCloser->addKeyframeRecord(record);
    s.lastKeyframe = record;
}

void LiveEngineBackend::offerColorFrame(const std::shared_ptr<ColorFrameData>& colour)
{
    LiveBackendState& s = *state;
    if (!colour)
        return;
    const double t = colorTime(colour.get());
    const auto sample = std::lower_bound(colorPoseTrack.begin(), colorPoseTrack.end(), t - kColorSampleTolerance,
                                         [](const ColorPoseSample& a, double time) { return a.timestamp < time; });
    if (sample == colorPoseTrack.end())
        return;
    if (!(std::fabs(sample->timestamp - t) <= kColorSampleTolerance) || sample->worldFromColor.hasNaN())
        return;
    if (sample == colorPoseTrack.begin() || std::prev(sample)->worldFromColor.hasNaN())
        return;
    if (sample->decision == 0 || !s.colorPool)
        return;
    if (sample->decision < 0) {
        const double degrees = rotationBetweenDegrees(std::prev(sample)->worldFromColor, sample->worldFromColor);
        if (degrees > s.options.keyframePoolSettings.maxRotationDegrees ||
            !s.colorPool->pool.acceptsPose(sample->worldFromColor, true))
            return;
    }
    KeyframeRecord record;
    record.colorPose = sample->worldFromColor;
    colour->dropCaches();
    record.colorFrame = colour;
    record.timestamp = t;
    s.colorPool->pool.add(record);
}

} // namespace bv
