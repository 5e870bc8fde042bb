/*
 * Decides when to ask the grabber for a high-resolution colour image and matches arriving frames
 * to the request. While modelling, onModelerPose measures how fast the camera turns between
 * updates and may send a request; onColorFrame then closes it and puts the requested pose into the
 * pool, which later updates consult. Preview requests run on their own timer and do not count as
 * pending. The public methods take the one mutex, because all this state is shared between
 * threads.
 */
#include "color_keyframe_requester.h"

#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace marv {

namespace {

const char* const kAdviceName = "keyframe_advice";
const char* const kStayStill = "Please stay still to capture a color keyframe...\n";
const char* const kStayStillSlowNetwork =
    "Please stay still to capture a color keyframe...\n(network is too slow, retrying)";

} // namespace

ColorKeyframeRequester::ColorKeyframeRequester()
{
    m_keyframePool.setLimits(kPoolCapacity, 1);
    m_keyframePool.setCellSizes(kPoolTranslationCell, kPoolRotationCell);
}

void ColorKeyframeRequester::setGrabber(ntk::RGBDGrabber* grabber)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_grabber = grabber;
}

// The caller must already hold m_mutex: it is not recursive, so locking it again here could
// deadlock.
void ColorKeyframeRequester::cancelRequestLocked()
{
    m_requestPending = false;
    m_requestedTimestamp = -1;
    m_requestedPose = ntk::Pose3D();
}

bool ColorKeyframeRequester::onModelerPose(const ntk::Pose3D& pose, int t)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool accepted = m_keyframePool.acceptsPose(pose);
    bool want = false;
    bool advise = false;
    // The first update after construction or reset() has no earlier pose to measure from, so it
    // wants a frame at once, whatever the pool says and without the stillness test.
    if (m_lastTimestamp <= 0) {
        m_stillCount = 1;
        m_requestPending = false;
        want = true;
    } else {
        ntk::Pose3D relative = pose;
        relative.applyPoseBefore(m_lastPose.inverted());
        const double angle = cv::norm(relative.rotationVector());
        const double seconds = double(t - m_lastTimestamp) * 0.001;
        // Only turning is measured, not translation. Over 33 ms, 0.1 degree gives about 3 degrees
        // per second and counts as still; 0.2 degree gives about 6 and restarts the count. Equal
        // timestamps divide by zero, and neither infinity nor NaN is below the limit, so they
        // restart it too.
        const double speed = angle * 180.0 / M_PI / seconds; // degrees per second
        if (speed < kStillSpeed)
            ++m_stillCount;
        else
            m_stillCount = 0;
        if (accepted) {
            advise = true;
            // Judged before the cancellation below, so the update that drops a stale request does
            // not send a new one; the next update can.
            want = m_stillCount >= kStillUpdatesForRequest && !m_requestPending;
        }
    }

    if (m_requestPending) {
        if (m_grabber && m_grabber->highResolutionCaptureFailed()) {
            cancelRequestLocked();
        } else if (t - m_requestedTimestamp > kRequestTimeout) {
            ntk_log_warning("Color frame requested for timestamp %d never arrived!", m_requestedTimestamp);
            cancelRequestLocked();
        }
    }

    bool requested = false;
    if (m_grabber && m_grabber->supportsHighResolutionCapture()) {
        if (advise && m_grabber->highResolutionCaptureFailed())
            ntk::hub::setString(kAdviceName, kStayStillSlowNetwork);
        else if (advise)
            ntk::hub::setString(kAdviceName, kStayStill);
        else
            ntk::hub::setString(kAdviceName, QString());
        if (!m_requestPending && want) {
            m_grabber->requestHighResolutionImage(t);
            m_requestedPose = pose;
            m_requestedTimestamp = t;
            m_requestPending = true;
            requested = true;
        }
    }
    m_lastPose = pose;
    m_lastTimestamp = t;
    return requested;
}

bool ColorKeyframeRequester::onColorFrame(int t)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Widened to 64 bits so that the subtraction cannot overflow. For a request at 5000, frames
    // from 4986 to 5014 pass and 5015 is refused.
    const long long delta = std::llabs(static_cast<long long>(t) - m_requestedTimestamp);
    if (delta >= kMaxAnswerDelta) {
        ntk_log_error("Not receiving the frame we requested (delta timestamp = %d)",
                      int(std::min<long long>(delta, std::numeric_limits<int>::max())));
        return false;
    }
    // The pool gets the pose saved with the request, not the latest one, and no image, since just
    // the place matters here.
    m_keyframePool.addFrame(FrameWithPose(ntk::Ptr<ntk::RGBDImage>(), m_requestedPose));
    m_requestPending = false;
    return true;
}

void ColorKeyframeRequester::onPreviewFrame(int t)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_grabber || !m_grabber->supportsHighResolutionCapture())
        return;
    if (m_previewRequestTimestamp < 0 || t - m_previewRequestTimestamp >= kPreviewRequestInterval) {
        m_grabber->requestHighResolutionImage(t);
        m_previewRequestTimestamp = t;
    }
}

void ColorKeyframeRequester::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keyframePool.clear();
    m_stillCount = 0;
    m_lastPose = ntk::Pose3D();
    // A negative time makes the next onModelerPose a first update again.
    m_lastTimestamp = -1;
    cancelRequestLocked();
    m_previewRequestTimestamp = -1;
}

void ColorKeyframeRequester::resetPreview()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_previewRequestTimestamp = -1;
}

bool ColorKeyframeRequester::requestPending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestPending;
}

int ColorKeyframeRequester::requestedTimestamp() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestedTimestamp;
}

} // namespace marv
