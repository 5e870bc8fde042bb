#pragma once

// A back end for the engine core's frame and query tests: its tracker answers from a script
// (accuracy, status block, track result and pose, state queries, last frame state) and records
// what the core hands it (initial poses, colour widths, multi-camera input poses, IMU samples).

#include "engine/backend/EngineBackend.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/session/CaptureSessionSample.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/tracker/Tracker.h"

#include <functional>
#include <mutex>
#include <vector>

namespace xrenginetest {

class ScriptedTracker : public bv::Tracker
{
public:
    // Script.
    int32_t level = 4;
    int32_t statusCode = 4; // the last status code: a high-quality frame
    bv::TrackerStatusDetails block;
    bool ready = true;
    bool fusionReady = false;
    bool trackResult = true;
    Pose3f trackedPose = Pose3f::identity();
    int32_t frameCode = 0;
    bv::ReferencedPose lastState;
    double lastStateTime = NAN;
    bv::TrackingReport report;
    std::function<bool(const bv::StateQuery&, bv::StateQueryAnswer&)> answer;

    // Record.
    std::vector<Pose3f> initialPoses;
    std::vector<int32_t> colourWidths; // -1 for a frame without colour
    std::vector<const ColorFrameData*> colourPayloads;
    std::vector<Pose3f> multiCameraInputs;
    std::vector<ImuEventValues> accelerometer, gyroscope;
    int options = 0;

    int32_t accuracyLevel() override { return level; }
    int32_t lastStatus() override { return statusCode; }
    bv::TrackingReport trackingReport() override { return report; }
    bv::TrackerStatusDetails lastStatusDetails() override { return block; }
    bool isReadyToTrack() override { return ready; }
    bool isImuFilterReady() override { return fusionReady; }
    int32_t poseFrameId() override { return frameCode; }
    void setInitialCameraPose(const Pose3f& pose, int32_t) override { initialPoses.push_back(pose); }
    void applyDynamicOptions(const kvjson::Json&) override { ++options; }
    bool trackFrames(const DepthFrameData*, const std::shared_ptr<ColorFrameData>& colour, Pose3f& pose) override
    {
        colourWidths.push_back(colour ? colour->metadata.intrinsics.width : -1);
        colourPayloads.push_back(colour.get());
        pose = trackedPose;
        return trackResult;
    }
    bool trackMultiCamera(const bv::MultiCameraColorFrame&, Pose3f& pose) override
    {
        multiCameraInputs.push_back(pose);
        pose = trackedPose;
        return trackResult;
    }
    bool stateForQuery(const bv::StateQuery& query, bv::StateQueryAnswer& out) override
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        return answer ? answer(query, out) : false;
    }
    void lastFrameState(bv::ReferencedPose& state, double* timestamp) override
    {
        state = lastState;
        if (timestamp)
            *timestamp = lastStateTime;
    }
    void handleAccelerometerEvent(const KV::AccelerometerEvent& event) override
    {
        accelerometer.push_back(KV::imuEventValues(event));
    }
    void handleGyroscopeEvent(const KV::GyroscopeEvent& event) override
    {
        gyroscope.push_back(KV::imuEventValues(event));
    }

private:
    std::mutex m_answerMutex;
};

class ScriptedBackend : public bv::EngineBackend
{
public:
    bv::Tracker* activeTracker() const override { return &tracker; }
    mutable ScriptedTracker tracker;
};

// A back end whose active tracker is a filter-less tracker wrapper over a base tracker.
class WrapperBackend : public bv::EngineBackend
{
public:
    WrapperBackend()
    {
        bv::TrackerWrapperOptions options;
        options.usePostTrackingFilter = false;
        wrapper = std::make_unique<bv::TrackerWrapper>(std::make_unique<bv::Tracker>(), options,
                                                       bv::WrapperFilterFactory());
    }
    bv::Tracker* activeTracker() const override { return wrapper.get(); }
    std::unique_ptr<bv::TrackerWrapper> wrapper;
};

// A colour frame of the given width (and half as many rows as a 4:2 frame), taken at time.
inline std::shared_ptr<ColorFrameData> colourFrame(int32_t width, double time)
{
    const int32_t height = width / 4 * 2;
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(width, height);
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(width, height, 500.0f, 500.0f, width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
    m.timestamp = time;
    m.cameraKind = 4; // mid-exposure at the timestamp
    payload->setMetadata(m);
    return payload;
}

// A multi-camera frame of one small camera taken at time.
inline std::shared_ptr<bv::MultiCameraColorFrame> multiCameraFrame(double time)
{
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    frame->addCamera(colourFrame(64, time));
    return frame;
}

} // namespace xrenginetest
