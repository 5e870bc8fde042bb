/*
 * A keyframe candidate is completed in the background: features first, then missing descriptors,
 * then line segments with their depths. makeKeyframeJobState gathers what the step needs into one
 * record, and runKeyframeJobStep works on that record and passes it on. The line extraction alone
 * is timed, and its samples go to one monitor shared by the process, which reports and empties
 * itself under its own mutex.
 */
#include "slam/world/KeyframeJob.h"

#include "slam/backend/KeyframeCandidates.h"
#include "slam/records/KeypointDepthSampling.h"
#include "slam/records/SparseConfig.h"
#include "slam/records/StereoLineDepths.h"
#include "slam/world/FrameLineSegments.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/LiveFeaturePreparation.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include "base/Log.h"
#include "base/profiling/SteadyClock.h"
#include "base/visual/VisualLogger.h"

#include <cmath>
#include <cstdio>
#include <mutex>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kStereoKind = 2;
constexpr int32_t kKeyframeLinesMode = 2;
constexpr int32_t kTrackedAgainstReference = 3;
constexpr int32_t kHudVerbosity = 1;

// The statistics are read and changed only with the mutex held; addSample and reset are several
// writes that must not interleave between jobs.
struct LineExtractMonitor {
    std::mutex mutex;
    RunningStatistics statistics;
};

LineExtractMonitor& monitor()
{
    static LineExtractMonitor instance; // made once, on first use, for every World
    return instance;
}

// The World's line callables behind the job's handles; empty callables for empty handles.
LineDetector detectorOf(const KeyframeJobState& state)
{
    // The handle is untyped, so the cast is right only if it was made from a LineDetector, as
    // makeKeyframeJobState does. The callable is returned by value and does not depend on the
    // state's lifetime.
    return state.lineDetector ? *std::static_pointer_cast<LineDetector>(state.lineDetector)
                              : LineDetector();
}

LineRecordBuilder builderOf(const KeyframeJobState& state)
{
    return state.lineRecordBuilder
               ? *std::static_pointer_cast<LineRecordBuilder>(state.lineRecordBuilder)
               : LineRecordBuilder();
}

// Segments, stereo depths and depth-image depths of one camera (the frame's own or a record).
template <typename Camera>
void extractCameraLines(const SparseConfig& config, const KeyframeJobState& state, Camera& camera)
{
    const LineDetector detector = detectorOf(state);
    const LineRecordBuilder builder = builderOf(state);
    // Detection needs the image and both callables. The depth steps below have their own
    // conditions and still run on segments already present when detection is skipped.
    if (config.lineFeatures() && camera.primaryImage && detector && builder)
        detectLineSegments(config, *camera.primaryImage, detector, builder, camera);
    if (config.stereoLineMatching && camera.cameraKind == kStereoKind)
        computeStereoLineDepths(camera);
    if (camera.depthFrame)
        sampleDepthsAtSegmentEnds(camera.primaryMetadata.intrinsics, *camera.depthFrame,
                                  config.depthSamplingMode, camera.lineSegments,
                                  camera.lineSegmentDepths);
}

// Lines are made here when the live path makes none, or when it does but the mode is 2. With live
// extraction on and another mode, the segments already on the frame are kept.
bool extractsKeyframeLines(const SparseConfig& config)
{
    return (config.lineFeatures() && !config.liveLineExtraction) ||
           (config.liveLineExtraction && config.lineExtractionMode == kKeyframeLinesMode);
}

void extractKeyframeLines(const SparseConfig& config, const KeyframeJobState& state,
                          LiveFrameSlot& slot)
{
    Frame& frame = *slot.frame;
    if (config.liveLineExtraction && config.lineExtractionMode == kKeyframeLinesMode) {
        // The live path may have extracted lines already: they are made again here.
        frame.lineSegments.clear();
        for (FrameImageData& record : frame.cameras) {
            record.lineSegments.clear();
            record.matchListC.clear();
            record.matchListD.clear();
        }
        slot.matchesC.clear();
        slot.matchesD.clear();
    }
    if (frame.cameras.empty()) {
        extractCameraLines(config, state, frame);
        return;
    }
    // Only the first camera record gets lines, and only if its ids are set, its intrinsics are
    // valid and it has the reference role. Otherwise the frame is left without new segments.
    FrameImageData& record = frame.cameras.front();
    const bool idsSet = record.frameId.isValid() && record.cameraIndex != -1;
    if (idsSet && record.primaryIntrinsics.isValid() &&
        record.cameraRole == FrameImageData::kReferenceRole)
        extractCameraLines(config, state, record);
}

} // namespace

std::shared_ptr<KeyframeJobState> makeKeyframeJobState(const SparseConfig& config, World& world,
                                                       const std::shared_ptr<LiveFrameSlot>& slot)
{
    // The configuration is copied, so later changes to the caller's do not reach the running job.
    // The slot is shared and stays alive with the state, but the World is a plain pointer and must
    // outlive the job.
    auto state = std::make_shared<KeyframeJobState>();
    state->config = config;
    state->keyframeSlot = slot;
    // The World holds its detector object; the job runs it through its detecting callable.
    if (world.lineDetector)
        state->lineDetector = std::make_shared<LineDetector>(lineDetectorOf(world.lineDetector));
    state->lineRecordBuilder = world.lineRecordBuilder;
    state->world = &world;
    return state;
}

bool needsKeyframeFeaturePreparation(const LiveFrameSlot& slot)
{
    // The order matters: the frame pointer is tested before the last condition reads through it.
    return slot.frame && slot.frameState == kTrackedAgainstReference &&
           !slot.isTrackingReference && slot.frame->referenceCameraIndex() != -1;
}

std::string lineExtractTimingText(const RunningStatistics& statistics)
{
    // A mean of 0.004 s and a maximum of 0.0125 s give "[LineExtract Avg/Max=4.0ms/12.5ms]". With
    // a count of zero the stored maximum is not used.
    const double maximum = int64_t(statistics.count) > 0 ? statistics.maximum * 1000.0 : 0.0;
    char text[96];
    std::snprintf(text, sizeof(text), "[LineExtract Avg/Max=%.1fms/%.1fms]",
                  statistics.mean * 1000.0, maximum);
    return text;
}

void reportLineExtractTiming(const RunningStatistics& statistics)
{
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity() >= kHudVerbosity)
        logger.logValue(lineExtractTimingText(statistics), kLineExtractHudKey,
                        kLineExtractHudWindow);
}

void recordLineExtractSample(double start, double end)
{
    // Tested before the lock, so an untimed extraction does not wait for the monitor.
    if (consoleVerbosity() < kLineExtractMinVerbosity)
        return;
    LineExtractMonitor& m = monitor();
    std::lock_guard<std::mutex> lock(m.mutex);
    RunningStatistics& statistics = m.statistics;
    // The sample is stamped with its end time and its value is the duration. Samples ending at
    // 10.0, 11.0 and 12.1 s span 2.1 s, so the third one triggers the report; a span of exactly
    // 2.0 s does not.
    statistics.addSample(end, end - start);
    if (!std::isnan(statistics.firstTimestamp) &&
        statistics.lastTimestamp - statistics.firstTimestamp > kLineExtractReportInterval) {
        // Report and reset happen under the same lock, so a sample from another thread falls
        // wholly into the old window or the new one.
        reportLineExtractTiming(statistics);
        statistics.reset();
    }
}

RunningStatistics lineExtractMonitor()
{
    LineExtractMonitor& m = monitor();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.statistics;
}

void resetLineExtractMonitor()
{
    LineExtractMonitor& m = monitor();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.statistics.init();
}

namespace {

// One record with an image is enough. Once a frame has camera records, its own primaryImage is not
// looked at.
bool keyframeHoldsImages(const Frame& frame)
{
    if (frame.cameras.empty())
        return bool(frame.primaryImage);
    for (const Frame::ImageData& record : frame.cameras)
        if (record.primaryImage)
            return true;
    return false;
}

} // namespace

std::shared_ptr<KeyframeJobState> runKeyframeJobStep(std::shared_ptr<KeyframeJobState> state)
{
    // An incomplete state is returned as it came, so the consumer may receive a null state or one
    // whose keyframe was not worked on.
    if (!state || !state->keyframeSlot || !state->keyframeSlot->frame || !state->world)
        return state;
    const SparseConfig& config = state->config;
    LiveFrameSlot& slot = *state->keyframeSlot;
    // A keyframe tracked against the reference without having become it never had its features
    // prepared on the live path: prepare them now, at once (feature job mode 0).
    // (A keyframe whose images are gone has nothing to detect on.)
    if (needsKeyframeFeaturePreparation(slot) && keyframeHoldsImages(*slot.frame)) {
        // The mode is changed in a copy, so the state handed to the consumer keeps its configured
        // featureJobMode.
        SparseConfig immediate = config;
        immediate.featureJobMode = 0;
        if (slot.frame->cameras.empty())
            prepareFrameFeatures(immediate, *state->world, *slot.frame);
        else
            prepareLiveFeatures(immediate, *state->world, state->keyframeSlot);
    }
    // Runs after the preparation above, so that features just made are covered, and also for
    // keyframes that skipped it.
    computeMissingDescriptors(config, *state->world, state->keyframeSlot);
    if (extractsKeyframeLines(config)) {
        // Only the extraction lies between the two clock readings; preparation and descriptors do
        // not count towards the reported times.
        const double start = nowInSeconds();
        extractKeyframeLines(config, *state, slot);
        recordLineExtractSample(start, nowInSeconds());
    }
    return state;
}

} // namespace slam
} // namespace bv
