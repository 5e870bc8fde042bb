/*
 * Drives one fusion run through a DepthFrameAccumulator and caches what is derived from it.
 * start() opens the run and fixes its pose, update() fuses further frames into it, and reset()
 * closes it. The accessors check m_active first, so an inactive model reports no frames and NaN
 * values whatever the accumulator still holds. extract() copies the run's state out, while
 * keyImagePyramid() builds its levels only when asked and reuses them until the run changes.
 */
#include "tracking/dense/accumulation/DenseKeyframeModel.h"

#include <algorithm>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaNd = std::numeric_limits<double>::quiet_NaN();

Pose3f unsetPose()
{
    Pose3f pose;
    pose.setNaN();
    return pose;
}

} // namespace

KeyImagePyramid KeyImagePyramid::copy() const
{
    KeyImagePyramid out;
    out.levels.resize(levels.size());
    for (size_t i = 0; i < levels.size(); ++i)
        out.levels[i].copyFrom(levels[i]);
    return out;
}

DenseKeyframeData::DenseKeyframeData() : pose(unsetPose()), meanDepth(kNaN), timestamp(kNaNd) {}

std::unique_ptr<DepthFrameData> convertToDepthFrame(const DenseKeyframeData& data)
{
    return depthFrameFromFused(data.depth, data.registered);
}

DenseKeyframeModel::DenseKeyframeModel(const DenseKeyframeModelSettings& settings)
    : m_settings(settings), m_accumulator(settings.accumulator), m_pose(unsetPose())
{
    // keyImagePyramid() writes levels[0] of an active model without a check, so a setting of 0 or
    // less is raised to 1 here.
    m_settings.pyramidLevels = std::max(1, m_settings.pyramidLevels);
}

void DenseKeyframeModel::start(DepthFrameData& frame, const Pose3f& pose,
                               std::shared_ptr<const DepthRoiBoxes> bounds, bool trackMeanDepth)
{
    m_accumulator.begin(frame, pose, std::move(bounds), trackMeanDepth);
    m_pose = pose;
    m_trackMeanDepth = trackMeanDepth;
    m_active = true;
    // A new run starts at one frame again, so the count alone could match a pyramid cached from an
    // earlier one-frame run; -1 matches no count.
    m_pyramidFrames = -1;
}

void DenseKeyframeModel::update(DepthFrameData& frame, const Pose3f& pose)
{
    if (!m_active)
        return;
    m_accumulator.addFrame(frame, pose);
    m_pyramidFrames = -1;
}

void DenseKeyframeModel::reset()
{
    m_accumulator.reset();
    m_pose = unsetPose();
    m_active = false;
    m_trackMeanDepth = false;
    m_pyramid.levels.clear();
    m_pyramidFrames = -1;
}

bool DenseKeyframeModel::motionExceeds(const Pose3f& modelPose, const Pose3f& framePose,
                                       float angleDegrees, float /*distance*/, bool headingOnly)
{
    // An unset pose has no direction to compare: no motion is reported.
    if (modelPose.hasNaN() || framePose.hasNaN())
        return false;
    return poseChangedBeyond(modelPose, framePose, angleDegrees, headingOnly);
}

float DenseKeyframeModel::meanDepth() const
{
    if (!m_active || !m_trackMeanDepth || m_accumulator.meanDepthCount() == 0)
        return kNaN;
    return m_accumulator.meanDepth();
}

double DenseKeyframeModel::timestamp() const
{
    return m_active ? m_accumulator.timestamp() : kNaNd;
}

DenseKeyframeData DenseKeyframeModel::extract() const
{
    DenseKeyframeData data;
    data.visibleCamera = m_settings.visibleCamera;
    data.registered = m_settings.accumulator.registeredKind != 0;
    // An inactive model still reports its two flags, with empty images and NaN pose, mean depth
    // and time.
    if (!m_active)
        return data;
    data.depth.copyFrom(m_accumulator.accumulatedDepth());
    data.weights = m_accumulator.weightImage();
    data.counts = m_accumulator.countImage();
    data.pose = m_pose;
    data.meanDepth = meanDepth();
    data.frameCount = frameCount();
    data.timestamp = timestamp();
    return data;
}

// The returned reference is to the cached member, which the next rebuild or reset() changes; use
// copy() to keep the levels.
const KeyImagePyramid& DenseKeyframeModel::keyImagePyramid()
{
    const int32_t frames = frameCount();
    if (m_pyramidFrames == frames)
        return m_pyramid;
    m_pyramid.levels.clear();
    if (m_active) {
        m_pyramid.levels.resize(size_t(m_settings.pyramidLevels));
        m_pyramid.levels[0].copyFrom(m_accumulator.accumulatedDepth());
        // Each level is made from the one before it, so the levels must be filled in ascending
        // order.
        for (size_t i = 1; i < m_pyramid.levels.size(); ++i)
            m_pyramid.levels[i - 1].halfSizeInto(m_pyramid.levels[i]);
    }
    m_pyramidFrames = frames;
    return m_pyramid;
}
