#pragma once

// Pairs each depth frame of a recording with the colour frame closest to it in time and writes
// the pair, with the latest device motion, into an RGB-D frame. The depth frame's time becomes the
// frame's millisecond time stamp through a FrameClock: kept as recorded when it fits, counted from
// the recording's first frame when it does not (Unix-epoch times). A depth frame whose time cannot
// be used (none, the same as or before the last delivered frame's) is dropped: logged and counted.

#include "bvr_parser.h"

#include <ntk/grabber/frame_clock.h>

#include <opencv2/core/mat.hpp>

#include <string>

namespace ntk {

class BvrFrameSynchronizer;
class RGBDImage;

class BvrFrameSynchronizerDelegate
{
public:
    virtual ~BvrFrameSynchronizerDelegate() = default;
    // A pending depth frame is ready: matched with colour, or colour is not awaited.
    virtual void onFrameReady(BvrFrameSynchronizer& synchronizer) = 0;
    // A pending depth frame is about to be replaced by the next one without a colour partner.
    virtual void onUnmatchedFrame(BvrFrameSynchronizer& synchronizer) = 0;
};

// The parser's delegate. Used on one thread (the grabber's).
class BvrFrameSynchronizer : public BvrStreamerDelegate
{
public:
    // A colour frame closer than this to the pending depth frame is its partner (seconds).
    static constexpr double kMatchDistance = 0.01;

    BvrFrameSynchronizer();

    void onDepthFrame(const BvrDepthFrame& frame) override;
    void onColorFrame(const BvrColorFrame& frame) override;
    void onMotionEvent(const SensorMotion& motion) override;

    // The recording is played again from its start: its frames get the stamps they had.
    void restartPass();
    // The frames dropped in this pass and why (empty when none was).
    std::string droppedSummary() const { return m_clock.droppedSummary(); }
    const FrameClock& clock() const { return m_clock; }

    // Moves the pending depth into the image's raw 16-bit depth (its time stamp in milliseconds),
    // copies the matched colour into its raw colour plane (B, G, R) and the last motion into its
    // info; then nothing is pending.
    void fillImage(RGBDImage& image);

    bool depthPending() const { return m_depthPending; }
    bool colorMatched() const { return m_colorMatched; }

    bool waitForColor = false;
    BvrFrameSynchronizerDelegate* listener = nullptr;

private:
    bool readyToDeliver() const { return m_depthPending && (!waitForColor || m_colorMatched); }

    cv::Mat m_depth; // CV_16UC1
    double m_depthTimestamp = 0;
    int m_depthMsecs = 0; // the pending depth frame's stamp
    FrameClock m_clock;
    // The last depth frame dropped, while no later one was taken (NaN: none); seconds.
    double m_droppedDepthTimestamp;
    bool m_dropLogged[FrameClock::kVerdictCount] = {};
    cv::Mat m_color; // CV_8UC3, R, G, B
    double m_colorTimestamp;
    SensorMotion m_motion;
    bool m_depthPending = false;
    bool m_colorMatched = false;
};

} // namespace ntk
