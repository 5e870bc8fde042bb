/*
 * Keeps a history of tracked colour views, requests depth for those with enough companions and
 * hands the results out later. An intake in processFrame purges stale views, appends the new one,
 * requests missing depth, then cross-checks and emits what is ready. The steps share m_views,
 * whose order is the order of intake: a higher index means a later view. Selections are lists of
 * indices into it with the reference first, so they hold only as long as nothing is erased, and
 * the purge therefore comes before any selection.
 */
#include "inference/depth/MultiViewDepthSource.h"

#include "inference/depth/DepthFilters.h"
#include "inference/depth/LearnedDepthFrames.h"

#include "base/Log.h"
#include "base/Paths.h"
#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace bv {
namespace inference {

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr const char* kFilteredDepthWindow = "Multiview Depth (Filtered)";

// The rotation angle (radians) of a pose's nearest rotation.
float rotationAngle(const Pose3f& pose)
{
    BVMatrix3<float> rotation = pose.rotation();
    // The quaternion conversion expects an orthonormal matrix. The correction is made on a local
    // copy, so the pose keeps its values.
    orthonormalizeRotation3f(rotation);
    const BVVector4<float> q = quaternionFromRotationMatrix3f(rotation);
    // atan2 of the vector part's length and w gives half the angle. For a 90 degree turn both are
    // about 0.707, so atan2 gives pi/4 and the result is pi/2.
    return std::fabs(2.0f * std::atan2(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z), q.w));
}

} // namespace

MultiViewDepthSource::MultiViewDepthSource(const MultiViewDepthSettings& settings)
    : m_settings(settings)
{
    if (!m_settings.depthDumpPath.empty()) {
        m_dumpFolder = resolveSmartPath(rangeToString({m_settings.depthDumpPath, m_settings.name}));
        createDirectoryTree(m_dumpFolder);
    }
}

bool MultiViewDepthSource::viewTest(const ViewRecord& a, const ViewRecord& b, float minBaseline) const
{
    // b's pose seen from a. It relies on a.inversePose matching a.pose.pose, so whoever changes
    // one must update the other.
    const Pose3f relative = a.inversePose * b.pose.pose;
    const float tx = relative.m[9], ty = relative.m[10], tz = relative.m[11];
    // The 2-D form drops motion along a's z axis, which makes the order of the arguments matter. A
    // translation of (0.03, 0.04, 0.5) has a baseline of 0.05 here and fails a minimum of 0.1; the
    // 3-D form gives about 0.502 and passes.
    const float baseline = m_settings.use2DBaselineCheck ? std::sqrt(tx * tx + ty * ty)
                                                         : std::sqrt(tx * tx + ty * ty + tz * tz);
    // Written as a negation so that a NaN baseline fails too.
    if (!(minBaseline < baseline))
        return false;
    return float(m_settings.viewMaxAngleDegrees * kRadiansPerDegree) > rotationAngle(relative);
}

// The time difference is absolute, so a clock that jumps backwards also drops views. An age
// exactly at its limit is stale, while a distance or rotation exactly at its limit is not.
bool MultiViewDepthSource::isStale(const ViewRecord& view, double time, const Pose3f& colourPose) const
{
    // In double: epoch times as floats are 128 s apart or equal.
    if (std::fabs(time - view.time) >= double(m_settings.historyMaxTimeSeconds))
        return true;
    const Pose3f shift = colourPose.inversed() * colorCameraPose(view.pose);
    const float distance = std::sqrt(shift.m[9] * shift.m[9] + shift.m[10] * shift.m[10] + shift.m[11] * shift.m[11]);
    if (distance > m_settings.historyMaxDistanceShiftedMeters)
        return true;
    return rotationAngle(shift) > float(m_settings.historyMaxAngleRotatedDegrees * kRadiansPerDegree);
}

// The selection must already hold the reference at index 0, which is tested against the larger of
// the two default baselines; companions need only the smaller one among themselves.
bool MultiViewDepthSource::joins(size_t j, const std::vector<size_t>& selection) const
{
    if (!viewTest(m_views[j], m_views[selection[0]], m_settings.viewMinBaseline1))
        return false;
    for (size_t s = 1; s < selection.size(); ++s)
        if (!viewTest(m_views[j], m_views[selection[s]], m_settings.viewMinBaseline2))
            return false;
    return true;
}

// With numViews 5, half is 2: the first loop stops at the reference plus two later views, and the
// second adds up to two earlier ones, nearest first. Missing earlier views are accepted, so a
// selection may hold just three. After a false return the selection is partly filled and must not
// be used.
bool MultiViewDepthSource::selectCompanions(size_t i, std::vector<size_t>& selection) const
{
    const size_t count = size_t(std::max(m_settings.numViews, 1));
    const size_t half = count / 2;
    selection.assign(1, i);
    for (size_t j = i + 1; j < m_views.size() && selection.size() <= half; ++j)
        if (joins(j, selection))
            selection.push_back(j);
    if (selection.size() < half + 1)
        return false;
    // The decrement sits in the condition so that the unsigned index runs from i - 1 down to 0
    // without wrapping.
    for (size_t n = i; n-- > 0 && selection.size() < count;)
        if (joins(n, selection))
            selection.push_back(n);
    return true;
}

// Takes the nearest later view with depth that pairs, then earlier ones up to numViews in total.
// True may mean just two views, which crossCheck leaves unfiltered.
bool MultiViewDepthSource::selectCrossCheckViews(size_t i, std::vector<size_t>& selection) const
{
    const size_t count = size_t(std::max(m_settings.numViews, 1));
    selection.assign(1, i);
    for (size_t j = i + 1; j < m_views.size(); ++j)
        if (m_views[j].depth && viewTest(m_views[j], m_views[i], m_settings.viewMinBaseline1)) {
            selection.push_back(j);
            break;
        }
    if (selection.size() < 2)
        return false;
    for (size_t k = i; k-- > 0 && selection.size() < count;)
        if (m_views[k].depth && joins(k, selection))
            selection.push_back(k);
    return true;
}

void MultiViewDepthSource::processFrame(const std::shared_ptr<ColorFrameData>& colour,
                                        const ReferencedPose& pose,
                                        std::vector<LearnedDepthResult>& results)
{
    results.clear();
    const uint64_t step = uint64_t(std::max(m_settings.computeDepthFrameStep, 1));
    // Counts every call, even one without a frame. With a step of 2, calls 0, 2 and 4 are taken
    // in.
    const uint64_t counter = m_frameCounter++;
    if (!colour || counter % step != 0)
        return;

    // Purge the views that are too old or too far from the current pose.
    const double time = computeColorFrameTiming(colour->metadata).midExposure;
    const Pose3f colourPose = colorCameraPose(pose);
    m_views.erase(std::remove_if(m_views.begin(), m_views.end(),
                                 [&](const ViewRecord& view) { return isStale(view, time, colourPose); }),
                  m_views.end());

    ViewRecord view;
    view.colour = colour;
    if (m_settings.useUndistortedColor && colour->hasDistortion()) {
        std::shared_ptr<ColorFrameData> undistorted = colour->undistortedPayload(false);
        if (undistorted)
            view.colour = std::move(undistorted);
    }
    view.pose = pose;
    view.inversePose = pose.pose.inversed();
    view.time = time;
    // This count is not lowered when a later view is purged, so it is just a cheap first gate;
    // selectCompanions tests the views still present.
    for (ViewRecord& earlier : m_views)
        if (viewTest(earlier, view, m_settings.viewMinBaseline1))
            ++earlier.visibleCount;
    m_views.push_back(std::move(view));

    // Depth requests for every view with enough companions.
    std::vector<size_t> selection;
    for (size_t i = 0; i < m_views.size(); ++i) {
        if (m_views[i].depth)
            continue;
        if (m_settings.numViews != 1) {
            // With numViews 5, a view waits until two later ones have paired with it.
            if (m_views[i].visibleCount < m_settings.numViews / 2)
                continue;
            if (!selectCompanions(i, selection))
                continue;
        } else {
            selection.assign(1, i);
        }
        try {
            requestDepth(selection);
        } catch (const std::exception& failure) {
            // The view is asked again at a later intake; the frame path goes on without it, and
            // so do the other views: one failure per intake is enough to wait for.
            BV_LOG_WARNING("multi-view depth: request for the view at %.3f s failed: %s",
                           m_views[i].time, failure.what());
            break;
        }
        ViewRecord& reference = m_views[i];
        if (reference.depth && reference.depth->prepareMillimeters()) {
            // The image is in millimetres, so the limit in metres is scaled: 0.01 becomes 10.
            filterDepthSpeckles(reference.depth->millimeterImage, m_settings.maxSpeckleSize,
                                m_settings.maxSpeckleDiffMeters * 1000.0f);
            reference.depth->markChanged();
        }
    }

    // Hand out the depth that is ready (cross-checked against a later view when asked).
    std::vector<LearnedDepthResult> ready;
    // Scans the whole history, not just the new view, because an older view may have gained its
    // later partner in this call.
    for (size_t i = 0; i < m_views.size(); ++i) {
        ViewRecord& v = m_views[i];
        if (!v.depth || v.emitted)
            continue;
        if (m_settings.doCrossCheck) {
            // The view stays unemitted and is tried again at the next intake; if it goes stale
            // first, its depth is not handed out.
            if (!selectCrossCheckViews(i, selection))
                continue;
            crossCheck(selection);
        }
        LearnedDepthResult result;
        result.valid = true;
        // The result shares the depth frame with the history, where it goes on serving as a
        // neighbour for other cross-checks.
        result.depth = v.depth;
        result.colour = v.colour;
        result.timestampMs = int64_t(std::trunc(v.colour->metadata.timestamp * 1000.0));
        result.pose = learnedDepthResultPose(v.pose);
        v.emitted = true;
        v.depth->prepareMillimeters();
        showLearnedDepth(v.depth, kFilteredDepthWindow);
        ready.push_back(std::move(result));
    }
    // Stable, so results with the same millisecond keep their history order.
    std::stable_sort(ready.begin(), ready.end(), [](const LearnedDepthResult& a, const LearnedDepthResult& b) {
        return a.timestampMs < b.timestampMs;
    });
    results = std::move(ready);
}

void MultiViewDepthSource::crossCheck(const std::vector<size_t>& selection)
{
    if (selection.size() < 3)
        return;
    ViewRecord& reference = m_views[selection[0]];
    if (!reference.depth || !reference.depth->prepareMillimeters())
        return;
    std::vector<CrossCheckView> neighbours;
    for (size_t s = 1; s < selection.size(); ++s) {
        const ViewRecord& other = m_views[selection[s]];
        if (!other.depth || !other.depth->prepareMillimeters())
            continue;
        // Points into a frame that m_views keeps alive, so the history must not change before
        // crossCheckDepth returns. The poses are converted to the colour camera, the one the depth
        // belongs to.
        neighbours.push_back({&other.depth->millimeterImage, colorCameraPose(other.pose)});
    }
    crossCheckDepth(reference.depth->millimeterImage, colorCameraPose(reference.pose), neighbours);
    reference.depth->markChanged();
}

} // namespace inference
} // namespace bv
