#pragma once

// The live back end's per-frame tests: a scripted tracker (its status and pose per frame follow a
// script; it records what it was handed), a back end set up with one such tracker (with the loop
// closer's scene on an offscreen GL context when the machine has one), small frame builders and a
// visual-log sink that keeps the "LSS" values. The sink and the logger's verbosity are restored
// when the rig goes.

#include "engine/live/LiveEngineBackend.h"

#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "mapping/TsdfMapper.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "tracking/tracker/Tracker.h"

#include "kvgl/OffscreenGL.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace liverig {

// Camera to world at (x, y, z), turned by yaw degrees about the y axis.
inline Pose3f yawPose(float yawDegrees, float x = 0.0f, float y = 0.0f, float z = 0.0f)
{
    const float half = float(yawDegrees * M_PI / 360.0);
    return Pose3f::fromTranslationAndQuaternion({x, y, z}, {0.0f, std::sin(half), 0.0f, std::cos(half)});
}

// Camera to world turned by degrees about the x axis (90: the camera looks along the vertical).
inline Pose3f pitchPose(float degrees, float x = 0.0f, float y = 0.0f, float z = 0.0f)
{
    const float half = float(degrees * M_PI / 360.0);
    return Pose3f::fromTranslationAndQuaternion({x, y, z}, {std::sin(half), 0.0f, 0.0f, std::cos(half)});
}

// A 64 × 48 millimetre depth frame, 1.5 m everywhere, instant exposure at t, registered to every
// camera (all-zero extrinsics).
inline std::shared_ptr<DepthFrameData> depthFrame(double t, int32_t width = 64, int32_t height = 48)
{
    auto depth = std::make_shared<DepthFrameData>();
    const KV::Intrinsics intrinsics(width, height, 0.8f * width, 0.8f * width, 0.5f * width, 0.5f * height, 0, 0, 0,
                                    0, 0);
    depth->metadata = DepthImageMetadata::forIntrinsics(intrinsics, t);
    depth->metadata.exposureDuration = depth->metadata.recordedExposureDuration = 0.0;
    depth->metadata.recordedTimestamp = t;
    const float registered[7] = {0, 0, 0, 0, 0, 0, 0};
    for (int kind = 0; kind < DepthImageMetadata::kReferenceCount; ++kind)
        depth->metadata.setReference(kind, registered, true);
    depth->millimeterImage = DepthImage::createSized(width, height, depth->metadata);
    depth->millimeterImage.metadata.intrinsics = intrinsics;
    for (int32_t y = 0; y < height; ++y) {
        float* row = reinterpret_cast<float*>(depth->millimeterImage.pixels.data() + y * depth->millimeterImage.stride);
        std::fill(row, row + width, 1500.0f);
    }
    depth->hasStoredMillimeterImage = true;
    return depth;
}

// A grey colour frame of camera kind 0 (width × height, no distortion, instant exposure at t).
inline std::shared_ptr<ColorFrameData> colorFrame(double t, int32_t width = 64, int32_t height = 48)
{
    auto colour = ColorFrameData::create();
    ImageMetadata metadata;
    metadata.intrinsics = KV::Intrinsics(width, height, 0.8f * width, 0.8f * width, 0.5f * width, 0.5f * height, 0,
                                         0, 0, 0, 0);
    metadata.cameraKind = 0;
    metadata.instantExposure = 1;
    metadata.timestamp = t;
    colour->allocatePlanes(width, height);
    std::fill(colour->planes->luma.pixels.data(),
              colour->planes->luma.pixels.data() + colour->planes->luma.stride * height, uint8_t(128));
    colour->setMetadata(metadata);
    return colour;
}

// A result of status s at pose (kind 0, the depth camera), both frames at t, gravity down.
inline TrackedFrameResult trackedResult(int32_t status, const Pose3f& pose, double t)
{
    TrackedFrameResult result;
    result.status = status;
    result.pose.pose = pose;
    result.pose.frameId = 0;
    result.depthFrame = depthFrame(t);
    result.colorFrame = colorFrame(t);
    result.gravity[0] = 0.0f;
    result.gravity[1] = 1.0f;
    result.gravity[2] = 0.0f;
    return result;
}

struct TrackerScript {
    // Status after frame n is statuses[n − 1] (the last entry repeats); a negative status fails
    // the frame (no pose) and marks the tracker lost. Empty: 4.
    std::vector<int32_t> statuses;
    // Pose of frame n (counted from 1); default: the identity.
    std::function<Pose3f(int32_t)> pose;
    bool correctsRollingShutter = false;
    // Whether the tracker has a gravity estimate (down along the camera's y axis).
    bool hasGravity = true;
};

// What the scripted tracker saw and was told, read by the tests after the frames.
struct TrackerLog {
    std::vector<int32_t> depthWidths;   // per frame, -1 without depth
    std::vector<float> depthFocalX;     // per frame, NaN without depth
    std::vector<int32_t> colorWidths;   // per frame, -1 without colour
    std::vector<const DepthFrameData*> depthFrames; // per frame, null without depth
    std::vector<bool> depthShiftModels; // per frame: the depth carries a shift model and image
    std::vector<float> depthCentres;    // per frame, millimetres at the centre pixel (NaN without)
    std::vector<double> appliedPoseTimes;
    int32_t statusClears = 0;
    int32_t corrections = 0;
};

class ScriptedTracker : public bv::Tracker
{
public:
    ScriptedTracker(TrackerScript script, std::shared_ptr<TrackerLog> log)
        : bv::Tracker(nullptr, nullptr, nullptr), m_script(std::move(script)), m_log(std::move(log))
    {
    }

    bool trackFrames(const DepthFrameData* depth, const std::shared_ptr<ColorFrameData>& colour, Pose3f& pose) override
    {
        const int32_t frame = ++m_frames;
        m_log->depthWidths.push_back(depth ? depth->millimeterImage.width : -1);
        m_log->depthFocalX.push_back(depth ? depth->metadata.intrinsics.fx : NAN);
        m_log->colorWidths.push_back(colour ? colour->planes->luma.width : -1);
        m_log->depthFrames.push_back(depth);
        const DepthImage* millimetres = depth ? &depth->millimeterImage : nullptr;
        const bool hasPixels = millimetres && millimetres->width > 0 && millimetres->height > 0;
        m_log->depthShiftModels.push_back(hasPixels && !std::isnan(millimetres->shiftModel.cmosAndEmitterDistance) &&
                                          depth->shiftImage.width == millimetres->width);
        m_log->depthCentres.push_back(hasPixels ? millimetres->row(millimetres->height / 2)[millimetres->width / 2]
                                                : NAN);
        int32_t status = 4;
        if (!m_script.statuses.empty())
            status = m_script.statuses[std::min<size_t>(size_t(frame), m_script.statuses.size()) - 1];
        m_lastStatusCode = status;
        m_lastStatusDetails = bv::TrackerStatusDetails::cleared();
        m_lastStatusDetails.flag0 = status < 0;
        m_lastStatusDetails.flag1 = status >= 2;
        if (status < 0)
            return false;
        pose = m_script.pose ? m_script.pose(frame) : Pose3f::identity();
        m_lastPose = pose;
        return true;
    }
    void lastFrameState(bv::ReferencedPose& state, double* timestamp) override
    {
        state = bv::ReferencedPose();
        state.pose = m_lastPose;
        state.frameId = 0;
        if (timestamp)
            *timestamp = NAN;
    }
    bool gravityAt(float gravity[3], double) override
    {
        if (!m_script.hasGravity) {
            gravity[0] = gravity[1] = gravity[2] = NAN;
            return false;
        }
        gravity[0] = 0.0f;
        gravity[1] = 1.0f;
        gravity[2] = 0.0f;
        return true;
    }
    void clearStatus() override
    {
        ++m_log->statusClears;
        bv::Tracker::clearStatus();
    }
    void applyPoseSample(const bv::ReferencedPose&, double time) override { m_log->appliedPoseTimes.push_back(time); }
    // The correction, when the script asks for one: the frame at a quarter of its width.
    bool correctRollingShutter(DepthFrameData& depth, DepthFrameData& target, float) override
    {
        ++m_log->corrections;
        if (!m_script.correctsRollingShutter)
            return false;
        target.copyFrom(*depthFrame(depth.metadata.recordedTimestamp, depth.millimeterImage.width / 4,
                                    depth.millimeterImage.height / 4));
        return true;
    }
    // Sets the lost state by hand (as a failed frame would).
    void setLost()
    {
        m_lastStatusCode = -1;
        m_lastStatusDetails = bv::TrackerStatusDetails::cleared();
    }

private:
    TrackerScript m_script;
    std::shared_ptr<TrackerLog> m_log;
    int32_t m_frames = 0;
    Pose3f m_lastPose;
};

// Keeps the "LSS" values the back end logs.
class LssSink : public bv::VisualLogSink
{
public:
    void logValue(const std::string& value, const std::string& key, const std::string& window) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (window == "LSS" && key == "#BadFrames")
            m_values.push_back(value);
    }
    std::vector<std::string> takeValues()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> taken;
        taken.swap(m_values);
        return taken;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_values;
};

// A back end with one scripted tracker; the loop closer's scene on an offscreen context when there
// is GL (withScene) and the logger's sink set to the rig's at verbosity 2.
struct LiveRig {
    kvgltest::OffscreenGL gl{8, 8};
    bv::MeshRendererVboGLES2 renderer;
    bool glReady = false;
    std::shared_ptr<TrackerLog> log = std::make_shared<TrackerLog>();
    ScriptedTracker* tracker = nullptr;
    LssSink sink;
    bv::VisualLogSink* previousSink = nullptr;
    int previousVerbosity = 0;
    std::unique_ptr<bv::LiveEngineBackend> backEnd;

    explicit LiveRig(const bv::LiveBackendOptions& options, TrackerScript script = TrackerScript(), bool withScene = false)
    {
        bv::VisualLogger& logger = bv::VisualLogger::instance();
        previousSink = logger.sink();
        previousVerbosity = logger.verbosity();
        logger.setSink(&sink);
        logger.setVerbosity(2);
        glReady = withScene && gl.ready() && renderer.initialize(gl.context());
        backEnd = std::make_unique<bv::LiveEngineBackend>();
        auto made = &tracker;
        auto trackerLog = log;
        backEnd->setUp(
            options, 0, glReady ? &renderer : nullptr, nullptr,
            [made, trackerLog, script](SharedMapMesh*, bv::MeshRendererVboGLES2*, bv::SceneMeshRenderer*) {
                auto set = std::make_unique<bv::TrackerSet>(bv::TrackerSetConfig());
                auto scripted = std::make_unique<ScriptedTracker>(script, trackerLog);
                *made = scripted.get();
                set->addTracker(std::move(scripted), "scripted", 1, nullptr, nullptr, nullptr, true, false);
                return set;
            },
            [](SharedMapMesh* mesh, bv::MeshRendererVboGLES2* r) -> std::unique_ptr<bv::VolumetricMapper> {
                bv::MapperOptions o;
                o.voxelSize = 0.04f;
                o.volumeBoundsInVoxels[0] = o.volumeBoundsInVoxels[1] = o.volumeBoundsInVoxels[2] = -1;
                return std::make_unique<bv::TsdfMapper16>(nullptr, mesh, r, o, bv::TsdfOptions());
            });
    }
    ~LiveRig()
    {
        backEnd.reset();
        bv::VisualLogger& logger = bv::VisualLogger::instance();
        logger.setSink(previousSink);
        logger.setVerbosity(previousVerbosity);
    }
    LiveRig(const LiveRig&) = delete;
    LiveRig& operator=(const LiveRig&) = delete;

    bv::LiveBackendState& state() { return *backEnd->state; }
    LoopCloser& closer() { return *backEnd->state->loopCloser; }
    // The loop closer has fused a frame: its first result posted and waited for.
    void integrateOnce(double t = 0.01)
    {
        closer().addResult(trackedResult(4, Pose3f::identity(), t), false);
        closer().waitForTasks(2);
    }
    static size_t count(const std::unique_ptr<bv::LiveKeyframePool>& pool)
    {
        if (!pool)
            return 0;
        std::vector<bv::KeyframeRecord> records;
        pool->pool.snapshot(records);
        return records.size();
    }
};

} // namespace liverig
