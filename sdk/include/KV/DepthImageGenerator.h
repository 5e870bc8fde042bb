#pragma once

// Depth from a stereo infrared sensor: block-matches the two halves of a side-by-side infrared
// frame and returns a half-resolution depth frame in millimetres. The depth frame captured with
// it supplies the stereo baseline. Use one generator from one thread at a time.

#include <KV/DepthFrame.h>
#include <KV/Export.h>
#include <KV/InfraredFrame.h>

namespace KV {

class KV_EXPORT DepthImageGenerator
{
public:
    struct That;

    DepthImageGenerator();
    explicit DepthImageGenerator(That* that);
    ~DepthImageGenerator();
    DepthImageGenerator(const DepthImageGenerator&) = delete;
    DepthImageGenerator& operator=(const DepthImageGenerator&) = delete;

    // The depth range searched, millimetres (60 … 140 by default). Refused with an error line
    // when either is NaN, negative or zero, or minimum is not below maximum. The range is fixed
    // by the first generated frame.
    void setMinAndMaxDepthInMm(float minimum, float maximum);
    // An invalid frame when the infrared frame is empty, its halves are not 1280 × 960, or the
    // depth frame has no stereo calibration.
    DepthFrame generateDepthFromSynchronizedDepthAndInfrared(const DepthFrame& depthFrame,
                                                             const InfraredFrame& infraredFrame);

private:
    That* m_that;
};

} // namespace KV
