#include "bvr_frame_synchronizer.h"

#include "frame_time_text.h"

#include <ntk/camera/rgbd_image.h>
#include <ntk/utils/debug.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>

namespace ntk {

BvrFrameSynchronizer::BvrFrameSynchronizer()
    : m_droppedDepthTimestamp(std::numeric_limits<double>::quiet_NaN()),
      m_colorTimestamp(std::numeric_limits<float>::max())
{
}

void BvrFrameSynchronizer::onDepthFrame(const BvrDepthFrame& frame)
{
    const FrameClock::Stamp stamp = m_clock.stamp(frame.timestamp);
    if (!stamp.kept()) {
        // The pending frame, if any, still waits for its colour.
        bool& logged = m_dropLogged[int(stamp.verdict)];
        if (!logged)
            ntk_log_warning("Dropped the recorded frame at %s s: it is %s (the first such frame of this pass).",
                            frameTimeText(frame.timestamp).c_str(), FrameClock::reason(stamp.verdict));
        logged = true;
        // Its colour partner, still to come, goes with it.
        m_droppedDepthTimestamp = frame.timestamp;
        return;
    }
    m_droppedDepthTimestamp = std::numeric_limits<double>::quiet_NaN();
    if (m_depthPending && listener)
        listener->onUnmatchedFrame(*this);
    m_depth.create(frame.height, frame.width, CV_16UC1);
    const size_t count = std::min(m_depth.total(), frame.values.size());
    std::memcpy(m_depth.data, frame.values.data(), count * sizeof(uint16_t));
    if (count < m_depth.total())
        std::memset(m_depth.ptr<uint16_t>() + count, 0, (m_depth.total() - count) * sizeof(uint16_t));
    m_depthTimestamp = frame.timestamp;
    m_depthMsecs = stamp.msecs;
    m_depthPending = true;
    if (listener && readyToDeliver())
        listener->onFrameReady(*this);
}

void BvrFrameSynchronizer::onColorFrame(const BvrColorFrame& frame)
{
    // The partner of a dropped depth frame would pair with the next depth frame instead.
    if (!m_depthPending && std::fabs(frame.timestamp - m_droppedDepthTimestamp) < kMatchDistance)
        return;
    const double newDistance = std::fabs(frame.timestamp - m_depthTimestamp);
    const bool keepStored = m_depthPending && !m_color.empty()
        && std::fabs(m_colorTimestamp - m_depthTimestamp) <= newDistance;
    if (!keepStored && frame.width > 0 && frame.height > 0
        && frame.pixels.size() == size_t(frame.width) * size_t(frame.height) * 3) {
        cv::Mat(frame.height, frame.width, CV_8UC3, const_cast<uint8_t*>(frame.pixels.data())).copyTo(m_color);
        m_colorTimestamp = frame.timestamp;
    }
    if (newDistance < kMatchDistance)
        m_colorMatched = true;
    if (listener && readyToDeliver())
        listener->onFrameReady(*this);
}

void BvrFrameSynchronizer::onMotionEvent(const SensorMotion& motion) { m_motion = motion; }

void BvrFrameSynchronizer::restartPass()
{
    m_clock.restartPass();
    m_droppedDepthTimestamp = std::numeric_limits<double>::quiet_NaN();
    for (bool& logged : m_dropLogged)
        logged = false;
}

void BvrFrameSynchronizer::fillImage(RGBDImage& image)
{
    if (m_depthPending) {
        image.infoRef().timestamp = m_depthMsecs;
        std::swap(m_depth, image.rawDepth16bitsRef());
    }
    if (m_colorMatched && !m_color.empty())
        cv::cvtColor(m_color, image.rawRgbRef(), cv::COLOR_RGB2BGR);
    if (!std::isnan(m_motion.timestamp))
        image.infoRef().sensorMotion = m_motion;
    m_depthPending = false;
    m_colorMatched = false;
}

} // namespace ntk
