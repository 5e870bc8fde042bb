/*
 * Extends frame creation with the per-sensor choices and an optional costly correction on finished
 * depth frames.
 */
#include "calibration/live/FrameBuilder.h"

#include "calibration/live/LiveSensorRecord.h"

namespace bv {

void FrameBuilder::loadDeviceDefaults(const std::string& sensorId)
{
    selectColorPreset(sensorId);
    setCurrentSensorIdentifier(sensorId);
}

std::shared_ptr<DepthFrameData> FrameBuilder::buildDepthFrame(const DepthFrameInput& input,
                                                              bool expensiveCorrection) const
{
    std::shared_ptr<DepthFrameData> frame = createLiveDepthFrameData(input);
    // Rejected input leaves frame null, which goes back to the caller uncorrected.
    if (frame && expensiveCorrection)
        frame->applyExpensiveCorrection();
    return frame;
}

} // namespace bv
