#pragma once

// marv::ColorKeyframeRequester: asks a streaming sensor for a high-resolution colour frame when
// the camera holds still at a place where no colour keyframe was taken yet, and checks that the
// colour frame that arrives answers the request.

#include <marv/reconstruct/frame_pool.h>

#include <ntk/geometry/pose_3d.h>

#include <mutex>

namespace ntk {
class RGBDGrabber;
}

namespace marv {

// Times are frame indices (milliseconds since the grabber's first frame). Thread-safe: the scan
// loop drives it while the controller's thread may reset it.
class ColorKeyframeRequester
{
public:
    // Pool of the places colour keyframes were taken at.
    static constexpr int kPoolCapacity = 1000;
    static constexpr float kPoolTranslationCell = 0.3f;         // metres
    static constexpr float kPoolRotationCell = 0.34906584f;     // radians (20 degrees)
    // Slower than this (degrees per second) counts as holding still.
    static constexpr double kStillSpeed = 5.0;
    // Consecutive still updates before a request.
    static constexpr int kStillUpdatesForRequest = 2;
    // A request unanswered for longer than this is cancelled.
    static constexpr int kRequestTimeout = 10000;
    // A colour frame answers a request when it lies closer than this to the requested time.
    static constexpr int kMaxAnswerDelta = 15;
    // While modelling is paused, one preview request per this interval.
    static constexpr int kPreviewRequestInterval = 1000;

    ColorKeyframeRequester();

    // The grabber asked for colour frames (not owned; may be null).
    void setGrabber(ntk::RGBDGrabber* grabber);

    // One modeler update with the first sensor's pose at time t. Publishes the hub advice
    // "keyframe_advice" when the grabber takes requests. True when a colour frame was requested.
    bool onModelerPose(const ntk::Pose3D& pose, int t);
    // A colour-only frame of time t arrived: true when it answers the pending request (the place
    // is remembered and the request closed); otherwise logs "Not receiving the frame we requested
    // (delta timestamp = %d)" and keeps the request.
    bool onColorFrame(int t);
    // A frame of time t went to the preview: asks for a colour frame at most once per interval.
    void onPreviewFrame(int t);

    // Forgets places, motion, the pending request and the preview time; the grabber stays.
    void reset();
    // The preview time lives for one run of the scan loop.
    void resetPreview();

    bool requestPending() const;
    int requestedTimestamp() const;

private:
    void cancelRequestLocked();

    mutable std::mutex m_mutex;
    int m_stillCount = 0;
    ntk::Pose3D m_lastPose;
    int m_lastTimestamp = -1;
    EuclidianFramePool m_keyframePool;
    ntk::Pose3D m_requestedPose;
    int m_requestedTimestamp = -1;
    bool m_requestPending = false;
    int m_previewRequestTimestamp = -1;
    ntk::RGBDGrabber* m_grabber = nullptr;
};

} // namespace marv
